#pragma once

// The few ntdll declarations the Win32 layer needs beyond the mingw-w64 headers (Windows build only).
// winternl.h declares IO_STATUS_BLOCK and RtlNtStatusToDosError but not NtReadFile; the status values
// live in ntstatus.h, which clashes with windows.h, so the two used here are spelled out.

#include <windows.h>
#include <winternl.h>

namespace norvale::platform::nt {

inline constexpr NTSTATUS STATUS_PENDING_VALUE = 0x00000103;
inline constexpr NTSTATUS STATUS_END_OF_FILE_VALUE = static_cast<NTSTATUS>(0xC0000011);

extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                                     PIO_STATUS_BLOCK io_status_block, PVOID buffer, ULONG length,
                                     PLARGE_INTEGER byte_offset, PULONG key);

}  // namespace norvale::platform::nt
