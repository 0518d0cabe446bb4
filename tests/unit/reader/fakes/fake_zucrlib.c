/*
 * A fake reader library for the binding tests: every export with a fixed,
 * recognisable answer. Built twice: complete, and with FAKE_ZU_PARTIAL
 * without ZUSwReset, ZUGetBusWidth and ZUSetLed, to show that a missing
 * export fails only the operations that use it.
 */
#include <string.h>

#include "reader/ZuCRLib.h"

/* Every opener finds one interface (index 0) with its own handle. */
static ZUHANDLE OpenFirst(const uint32_t* index, ZUHANDLE handle) {
    return index != NULL && *index == 0 ? handle : 0;
}

static int32_t Fill(uint8_t* buffer, uint32_t bytes, uint8_t value) {
    if (buffer == NULL) {
        return 0;
    }
    memset(buffer, value, bytes);
    return 1;
}

ZUHANDLE ZUOpenVklUsbDisk(uint32_t* index) {
    return OpenFirst(index, 0x103);
}
ZUHANDLE ZUOpenVklUsbStor(uint32_t* index) {
    return OpenFirst(index, 0x104);
}
ZUHANDLE ZUOpenSCReader(uint32_t* index) {
    return OpenFirst(index, 0x105);
}
ZUHANDLE ZUOpenVklPcieDisk(uint32_t* index) {
    return OpenFirst(index, 0x203);
}
ZUHANDLE ZUOpenVklPcieStor(uint32_t* index) {
    return OpenFirst(index, 0x204);
}
ZUDEVINST ZUGetHandleInst(ZUHANDLE handle) {
    return handle != 0 ? 0x5EEDu : 0;
}
ZUHANDLE ZUGetInstHandle(ZUDEVINST instance) {
    return instance == 0x5EEDu ? 0x103 : 0;
}
int32_t ZUClose(ZUHANDLE handle) {
    return 1;
}
int32_t ZUInquiry(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Fill(buffer, bytes, 0);
}
int32_t ZUSetScsiOpLun(ZUHANDLE handle, uint8_t lun) {
    return 1;
}
uint32_t ZUGetPath(ZUHANDLE handle) {
    return 0xFF;
}
int32_t ZUGetLunDrive(ZUHANDLE handle, uint8_t* table, uint32_t bytes) {
    return Fill(table, bytes, 0xFF);
}

int32_t ZURead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    return Fill(buffer, bytes, 'R');
}
int32_t ZUWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                  uint32_t bytes) {
    return 1;
}
int32_t ZUPpRead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    return Fill(buffer, bytes, 'P');
}
int32_t ZUPpWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                    uint32_t bytes) {
    return 1;
}
int32_t ZUTestUnityReady(ZUHANDLE handle) {
    return 1;
}
int32_t ZUReadCapacity(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    static const uint8_t capacity[8] = {0x00, 0x3A, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
    if (buffer == NULL || bytes < sizeof(capacity)) {
        return 0;
    }
    memcpy(buffer, capacity, sizeof(capacity));
    return 1;
}
int32_t ZUModeSense6(ZUHANDLE handle, uint32_t length, uint8_t* buffer, uint32_t bytes) {
    return Fill(buffer, bytes, 0);
}

/* A reader of firmware 0x3B61 (chip group B) with an extended record that
 * says it runs its FLASH code. */
int32_t ZUReadStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    static const uint8_t status[16] = {0x2A, 0x7B, 0x0C, 0x4E, 0, 0, 4,    0x3B,
                                       0x61, 1,    0,    0,    1, 0, 0x01, 0x80};
    if (buffer == NULL || bytes < sizeof(status)) {
        return 0;
    }
    memcpy(buffer, status, sizeof(status));
    return 1;
}
int32_t ZUPpStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    if (buffer == NULL || bytes < 32) {
        return 0;
    }
    memset(buffer, 0, bytes);
    buffer[21] = 0x42;
    buffer[29] = 0x48;
    return 1;
}
int32_t ZUCardStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Fill(buffer, bytes, 0);
}
int32_t ZUGetCardType(ZUHANDLE handle, uint8_t* type, uint8_t* detail, uint8_t* third) {
    return 1;
}
#ifndef FAKE_ZU_PARTIAL
int32_t ZUGetBusWidth(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    if (Fill(buffer, bytes, 0) == 0 || bytes == 0) {
        return 0;
    }
    buffer[0] = 4;
    return 1;
}
int32_t ZUSetLed(ZUHANDLE handle, uint32_t on, uint32_t on2) {
    return 1;
}
#endif

/* Registers read as 0x10: bus width bits 3-4 = 2, a 4-bit card. */
int32_t ZUReadMem(ZUHANDLE handle, uint16_t address, uint32_t count, uint8_t* buffer,
                  uint32_t bytes) {
    return Fill(buffer, count < bytes ? count : bytes, 0x10);
}
int32_t ZUWriteMem(ZUHANDLE handle, uint16_t address, uint32_t count, const uint8_t* buffer,
                   uint32_t bytes) {
    return 1;
}
int32_t ZUReadEeprom(ZUHANDLE handle, uint16_t length, uint8_t* buffer, uint16_t bytes) {
    return Fill(buffer, bytes, 0xEE);
}
int32_t ZUWriteEeprom(ZUHANDLE handle, uint16_t length, const uint8_t* buffer, uint16_t bytes) {
    return 1;
}
int32_t ZUReadEfuse(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer) {
    return Fill(buffer, length, 0);
}
int32_t ZUWriteEfuse(ZUHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* buffer) {
    return 1;
}
int32_t ZUReadLdo(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Fill(buffer, bytes, 3);
}
int32_t ZUWriteLdo(ZUHANDLE handle, uint8_t value) {
    return 1;
}

#ifndef FAKE_ZU_PARTIAL
int32_t ZUSwReset(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return 1;
}
#endif
int32_t ZUResetRom(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return 1;
}
int32_t ZURst2FlashCode(ZUHANDLE handle, uint32_t flashCode) {
    return 1;
}
int32_t ZUDmResetRom(ZUHANDLE handle) {
    return 1;
}
int32_t ZUDmResetFlash(ZUHANDLE handle) {
    return 1;
}

int32_t ZUWriteFlash(ZUHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* buffer,
                     uint32_t bytes) {
    return 1;
}
int32_t ZUReadFlash(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                    uint32_t bytes) {
    return Fill(buffer, bytes, 0xFF);
}
int32_t ZUEraseFlash(ZUHANDLE handle, uint32_t mode) {
    return 1;
}
int32_t ZUWriteFlash2(ZUHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* buffer,
                      uint32_t bytes) {
    return 1;
}
int32_t ZUReadFlash2(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                     uint32_t bytes) {
    return Fill(buffer, bytes, 0xFF);
}
int32_t ZUEraseFlash2(ZUHANDLE handle, uint32_t mode, uint32_t option) {
    return 1;
}

int32_t ZUDmGetPID(ZUHANDLE handle, uint16_t* pid) {
    if (pid == NULL) {
        return 0;
    }
    *pid = 0x0C4E;
    return 1;
}
int32_t ZUDmEraseFlash(ZUHANDLE handle) {
    return 1;
}
int32_t ZUDmWriteFlashWithRetry(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return 1;
}
int32_t ZUDmVerifyFlashWithRetry(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return 1;
}
int32_t ZUDmWriteFlash(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return 1;
}
int32_t ZUDmVerifyFlash(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return 1;
}

int32_t ZUSleInit(ZUHANDLE handle) {
    return 1;
}
int32_t ZUSleUninit(ZUHANDLE handle) {
    return 1;
}
int32_t ZUSleGetCardType(ZUHANDLE handle, uint32_t* identity) {
    if (identity == NULL) {
        return 0;
    }
    *identity = 0x4442;
    return 1;
}
int32_t ZUSSCGetStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Fill(buffer, bytes, 0);
}
int32_t ZUSle4442Read(ZUHANDLE handle, uint32_t address, uint32_t length, uint8_t* buffer) {
    return Fill(buffer, length, 0xA5);
}
int32_t ZUSle4442Write(ZUHANDLE handle, uint32_t address, uint32_t length, const uint8_t* buffer) {
    return 1;
}
int32_t ZUSle4442VerifyPSC(ZUHANDLE handle, const uint8_t* psc) {
    return 1;
}
int32_t ZUSle4442ChangePSC(ZUHANDLE handle, const uint8_t* psc) {
    return 1;
}
int32_t ZUSle4428Read(ZUHANDLE handle, uint32_t address, uint32_t length, uint8_t* buffer) {
    return Fill(buffer, length, 0x5A);
}
int32_t ZUSle4428Write(ZUHANDLE handle, uint32_t address, uint32_t length, const uint8_t* buffer) {
    return 1;
}
int32_t ZUSle4428VerifyPSC(ZUHANDLE handle, const uint8_t* psc) {
    return 1;
}
int32_t ZUSle4428ChangePSC(ZUHANDLE handle, const uint8_t* psc) {
    return 1;
}
