#pragma once
// Client of the controller's health log: classes, feeders writing records of a
// class, code and field descriptions, and the log's own small file store.
//
// One channel and one mutex serve the whole process; every request is one
// 1008-byte packet on service 0x11. Operations answer -1 for an invalid
// argument (no exchange happens) or a failed exchange; otherwise they hand the
// controller's result back as it is.
#include <cstdint>

// Largest record and descriptor list one request carries.
const uint32_t BLACKBOX_MAX_RECORD = 976;
const uint32_t BLACKBOX_DESCRIPTOR_SIZE = 96;
const uint32_t BLACKBOX_MAX_DESCRIPTORS = 960;
const uint32_t BLACKBOX_MAX_FILTER_VALUES = 245;
const uint32_t BLACKBOX_MAX_FILE_IO = 512;
// Flag bit of an array feeder.
const uint32_t BLACKBOX_ARRAY_FEEDER = 0x08000000;

struct BLACKBOX_DIRENTRY
{
    uint32_t value1;
    uint32_t value2; // its top byte is the name length
    char name[65];   // the 64 name bytes, always NUL-terminated here
};

// True when the library has a channel; calls are counted.
bool InitBlackboxLibrary();
void TerminateBlackboxLibrary();

int AllocateBlackboxClass(const char *className);
int RegisterBlackboxFeeder(const char *feederName, int classNumber, uint32_t flags, int recordSize,
                           uint32_t *handle);
int RegisterBlackboxArrayFeeder(const char *feederName, int classNumber, uint32_t flags, int recordSize,
                                int count, uint32_t *handle);
int UnregisterBlackboxFeeder(uint32_t handle);
int SetBlackboxFeederCode(uint32_t handle, uint32_t code);
int DescribeBlackboxClass(uint32_t handle, int size, const void *descriptors);
int DescribeBlackboxCode(uint32_t handle, int size, const void *descriptors);
int DescribeBlackboxField(uint32_t handle, int size, const void *descriptors);
int SetBlackboxFilter(uint32_t handle, uint32_t filterType, int count, const uint32_t *values);

int LogBlackboxData(uint32_t handle, const void *data, uint32_t size);
int LogBlackboxText(uint32_t handle, const char *text);
int LogBlackboxDataArray(uint32_t handle, const void *data, uint32_t size);
int LogBlackboxDataInstance(uint32_t handle, int instance, const void *data, uint32_t size);
int LogBlackboxDataInstanceField(uint32_t handle, int instance, int field, const void *data, uint32_t size);
int LogBlackboxDataStatic(uint32_t handle, const void *data, uint32_t size);

// File group: handles, byte counts and positions, or -1.
int OpenBlackboxFile(const char *name, const char *mode);
int CloseBlackboxFile(uint32_t handle);
int ReadBlackboxFile(uint32_t handle, void *buffer, uint32_t length);
int WriteBlackboxFile(uint32_t handle, const void *buffer, uint32_t length);
int SeekBlackboxFile(uint32_t handle, int offset, uint32_t origin);
int DeleteBlackboxFile(const char *name);
int GetBlackboxFileSize(const char *name);
int OpenBlackboxDir(const char *name);
// The result, -3 at the end of the directory, -1 on failure.
int ReadBlackboxDir(uint32_t handle, BLACKBOX_DIRENTRY *entry);
int RewindBlackboxDir(uint32_t handle);
int CloseBlackboxDir(uint32_t handle);
int ChangeBlackboxDir(const char *name);
