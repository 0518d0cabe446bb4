/*
 * The reader library ABI: the C interface that a reader library for Linux
 * provides as libZuCRLib.so, and that the station binds by name at run time.
 * docs/reader-library.md describes every operation and what the station
 * relies on.
 *
 * Conventions:
 *  - Every function uses the C calling convention and is safe to call from
 *    several threads at once on different handles.
 *  - A handle is a pointer-sized integer; 0 and -1 mean "no handle".
 *  - Unless said otherwise a function returns a 32-bit int, non-zero (in most
 *    cases exactly 1) for success and 0 for failure.
 *  - Buffers are owned by the caller; the byte count that follows a buffer is
 *    its size, and the library never writes past it.
 *  - A device instance is the 32-bit FNV-1a hash of the device's sysfs path
 *    below the sysfs root (for example
 *    "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0").
 */
#ifndef QMV_READER_ZUCRLIB_H
#define QMV_READER_ZUCRLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t ZUHANDLE;
typedef uint32_t ZUDEVINST;

/* Opening and identity. The openers return the handle of the index-th
 * interface of their kind across all readers of the bus, 0 when there is
 * none; the caller advances the index itself. */
ZUHANDLE ZUOpenVklUsbDisk(uint32_t* index); /* disk interface of one LUN */
ZUHANDLE ZUOpenVklUsbStor(uint32_t* index); /* storage interface of a reader */
ZUHANDLE ZUOpenSCReader(uint32_t* index);   /* smart-card reader interface */
ZUHANDLE ZUOpenVklPcieDisk(uint32_t* index);
ZUHANDLE ZUOpenVklPcieStor(uint32_t* index);
ZUDEVINST ZUGetHandleInst(ZUHANDLE handle);   /* device instance behind the handle, 0 if none */
ZUHANDLE ZUGetInstHandle(ZUDEVINST instance); /* not used by the station */
int32_t ZUClose(ZUHANDLE handle);
int32_t ZUInquiry(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes); /* not used by the station */
int32_t ZUSetScsiOpLun(ZUHANDLE handle, uint8_t lun);
uint32_t ZUGetPath(ZUHANDLE handle); /* drive index, 0xFF when none */
int32_t ZUGetLunDrive(ZUHANDLE handle, uint8_t* table, uint32_t bytes);

/* SCSI commands and status. */
int32_t ZURead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
int32_t ZUWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                  uint32_t bytes);
int32_t ZUPpRead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
int32_t ZUPpWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                    uint32_t bytes);
int32_t ZUTestUnityReady(ZUHANDLE handle);
int32_t ZUReadCapacity(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes);
int32_t ZUModeSense6(ZUHANDLE handle, uint32_t length, uint8_t* buffer, uint32_t bytes);
int32_t ZUReadStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes); /* 16 bytes */
int32_t ZUPpStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes);   /* 32 bytes */
int32_t ZUCardStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes); /* 32 bytes */
int32_t ZUGetCardType(ZUHANDLE handle, uint8_t* type, uint8_t* detail, uint8_t* third);
int32_t ZUGetBusWidth(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes);
int32_t ZUSetLed(ZUHANDLE handle, uint32_t on, uint32_t on2);

/* Chip memory. */
int32_t ZUReadMem(ZUHANDLE handle, uint16_t address, uint32_t count, uint8_t* buffer,
                  uint32_t bytes);
int32_t ZUWriteMem(ZUHANDLE handle, uint16_t address, uint32_t count, const uint8_t* buffer,
                   uint32_t bytes);
int32_t ZUReadEeprom(ZUHANDLE handle, uint16_t length, uint8_t* buffer, uint16_t bytes);
int32_t ZUWriteEeprom(ZUHANDLE handle, uint16_t length, const uint8_t* buffer, uint16_t bytes);
int32_t ZUReadEfuse(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer);
int32_t ZUWriteEfuse(ZUHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* buffer);
int32_t ZUReadLdo(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes);
int32_t ZUWriteLdo(ZUHANDLE handle, uint8_t value);

/* Resets: the handle is no longer usable afterwards; the reader leaves the
 * bus and comes back. */
int32_t ZUSwReset(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes);
int32_t ZUResetRom(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes);
int32_t ZURst2FlashCode(ZUHANDLE handle, uint32_t flashCode);
int32_t ZUDmResetRom(ZUHANDLE handle);
int32_t ZUDmResetFlash(ZUHANDLE handle);

/* Serial FLASH, family 1 (ZU*Flash) and family 2 (ZU*Flash2). */
int32_t ZUWriteFlash(ZUHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* buffer,
                     uint32_t bytes);
int32_t ZUReadFlash(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                    uint32_t bytes);
int32_t ZUEraseFlash(ZUHANDLE handle, uint32_t mode);
int32_t ZUWriteFlash2(ZUHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* buffer,
                      uint32_t bytes);
int32_t ZUReadFlash2(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                     uint32_t bytes);
int32_t ZUEraseFlash2(ZUHANDLE handle, uint32_t mode, uint32_t option);

/* Serial FLASH, family 0 (download mode): a block is one sequence byte and up
 * to 4096 data bytes; its length is the data bytes + 1. */
int32_t ZUDmGetPID(ZUHANDLE handle, uint16_t* pid);
int32_t ZUDmEraseFlash(ZUHANDLE handle);
int32_t ZUDmWriteFlashWithRetry(ZUHANDLE handle, const uint8_t* block, uint32_t length);
int32_t ZUDmVerifyFlashWithRetry(ZUHANDLE handle, const uint8_t* block, uint32_t length);
int32_t ZUDmWriteFlash(ZUHANDLE handle, const uint8_t* block, uint32_t length);
int32_t ZUDmVerifyFlash(ZUHANDLE handle, const uint8_t* block, uint32_t length);

/* Synchronous memory cards (SLE4442, SLE4428). */
int32_t ZUSleInit(ZUHANDLE handle);
int32_t ZUSleUninit(ZUHANDLE handle);
int32_t ZUSleGetCardType(ZUHANDLE handle, uint32_t* identity);
int32_t ZUSSCGetStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes); /* 16 bytes */
int32_t ZUSle4442Read(ZUHANDLE handle, uint32_t address, uint32_t length, uint8_t* buffer);
int32_t ZUSle4442Write(ZUHANDLE handle, uint32_t address, uint32_t length, const uint8_t* buffer);
int32_t ZUSle4442VerifyPSC(ZUHANDLE handle, const uint8_t* psc); /* 3 bytes */
int32_t ZUSle4442ChangePSC(ZUHANDLE handle, const uint8_t* psc); /* not used by the station */
int32_t ZUSle4428Read(ZUHANDLE handle, uint32_t address, uint32_t length, uint8_t* buffer);
int32_t ZUSle4428Write(ZUHANDLE handle, uint32_t address, uint32_t length, const uint8_t* buffer);
int32_t ZUSle4428VerifyPSC(ZUHANDLE handle, const uint8_t* psc);
int32_t ZUSle4428ChangePSC(ZUHANDLE handle, const uint8_t* psc); /* not used by the station */

#ifdef __cplusplus
}
#endif

#endif /* QMV_READER_ZUCRLIB_H */
