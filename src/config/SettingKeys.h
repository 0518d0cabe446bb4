#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/IniFile.h"

namespace qmv {

// One key of a settings object: where it lives in config.ini and which field
// holds it. The field's type says how the value is read and written: int32
// as Int or Flag, uint8 as Byte (low 8 bits kept), uint16 as a 16-bit Int,
// text as it is. Defaults are the fields' initial values, so each default is
// stated once, where the field is declared.
template <class T>
struct SettingKey {
    std::string_view section;
    std::string_view key;
    std::variant<int32_t T::*, uint8_t T::*, uint16_t T::*, std::string T::*> field;
};

template <class T>
void LoadSettingKeys(T& obj, const CIniFile& ini, std::span<const SettingKey<T>> keys) {
    static const T defaults{};
    for (const SettingKey<T>& k : keys) {
        if (auto m = std::get_if<int32_t T::*>(&k.field)) {
            obj.** m = ini.GetInt(k.section, k.key, defaults.**m);
        } else if (auto b = std::get_if<uint8_t T::*>(&k.field)) {
            obj.** b = static_cast<uint8_t>(
                static_cast<uint32_t>(ini.GetInt(k.section, k.key, defaults.**b)) & 0xFFu);
        } else if (auto w = std::get_if<uint16_t T::*>(&k.field)) {
            obj.** w = static_cast<uint16_t>(
                static_cast<uint32_t>(ini.GetInt(k.section, k.key, defaults.**w)) & 0xFFFFu);
        } else if (auto s = std::get_if<std::string T::*>(&k.field)) {
            obj.** s = ini.GetString(k.section, k.key, defaults.**s);
        }
    }
}

template <class T>
void SaveSettingKeys(const T& obj, CIniFile& ini, std::span<const SettingKey<T>> keys) {
    for (const SettingKey<T>& k : keys) {
        if (auto m = std::get_if<int32_t T::*>(&k.field)) {
            ini.SetInt(k.section, k.key, obj.**m);
        } else if (auto b = std::get_if<uint8_t T::*>(&k.field)) {
            ini.SetInt(k.section, k.key, obj.**b);
        } else if (auto w = std::get_if<uint16_t T::*>(&k.field)) {
            ini.SetInt(k.section, k.key, obj.**w);
        } else if (auto s = std::get_if<std::string T::*>(&k.field)) {
            ini.SetString(k.section, k.key, obj.**s);
        }
    }
}

}  // namespace qmv
