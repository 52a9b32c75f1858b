/* A stand-in for wintun.dll (Wine has no Wintun driver) that exports the functions the engine
 * calls. It plays a system where another process already holds an adapter of every name:
 * WintunOpenAdapter finds it, WintunCreateAdapter fails as Wintun does for a taken name. */
#include <windows.h>

static int adapter;

__declspec(dllexport) void* WINAPI WintunOpenAdapter(const WCHAR* name) {
  (void)name;
  return &adapter;
}
__declspec(dllexport) void* WINAPI WintunCreateAdapter(const WCHAR* name, const WCHAR* type,
                                                       const GUID* guid) {
  (void)name, (void)type, (void)guid;
  SetLastError(ERROR_ALREADY_EXISTS);
  return NULL;
}
__declspec(dllexport) void WINAPI WintunCloseAdapter(void* a) { (void)a; }
__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* a, void* luid) { (void)a, (void)luid; }
__declspec(dllexport) DWORD WINAPI WintunGetRunningDriverVersion(void) { return 0x000e0000; }
__declspec(dllexport) void* WINAPI WintunStartSession(void* a, DWORD capacity) {
  (void)a, (void)capacity;
  SetLastError(ERROR_NOT_SUPPORTED);
  return NULL;
}
__declspec(dllexport) void WINAPI WintunEndSession(void* s) { (void)s; }
__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* s) {
  (void)s;
  return NULL;
}
__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* s, DWORD* size) {
  (void)s, (void)size;
  SetLastError(ERROR_NO_MORE_ITEMS);
  return NULL;
}
__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* s, const BYTE* p) { (void)s, (void)p; }
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* s, DWORD size) {
  (void)s, (void)size;
  SetLastError(ERROR_BUFFER_OVERFLOW);
  return NULL;
}
__declspec(dllexport) void WINAPI WintunSendPacket(void* s, const BYTE* p) { (void)s, (void)p; }
