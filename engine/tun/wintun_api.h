// Windows: the functions of wintun.dll, as its public header documents them, looked up at run
// time. The library is not ours to ship: it must lie beside the program.
#pragma once

#include <windows.h>

#include <ifdef.h>

#include "base/result.h"

namespace vantun::win {

using WintunAdapter = struct WintunAdapterTag*;
using WintunSession = struct WintunSessionTag*;

struct WintunApi {
  WintunAdapter(WINAPI* createAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
  WintunAdapter(WINAPI* openAdapter)(LPCWSTR name);
  void(WINAPI* closeAdapter)(WintunAdapter adapter);
  void(WINAPI* getAdapterLuid)(WintunAdapter adapter, NET_LUID* luid);
  DWORD(WINAPI* getRunningDriverVersion)();
  WintunSession(WINAPI* startSession)(WintunAdapter adapter, DWORD capacity);
  void(WINAPI* endSession)(WintunSession session);
  HANDLE(WINAPI* getReadWaitEvent)(WintunSession session);
  BYTE*(WINAPI* receivePacket)(WintunSession session, DWORD* packetSize);
  void(WINAPI* releaseReceivePacket)(WintunSession session, const BYTE* packet);
  BYTE*(WINAPI* allocateSendPacket)(WintunSession session, DWORD packetSize);
  void(WINAPI* sendPacket)(WintunSession session, const BYTE* packet);
};

// Loads wintun.dll from the program's folder once per process and looks up every function; the
// error says what is missing and where the file must go.
vantrelo::Result<const WintunApi*> loadWintun();

}  // namespace vantun::win
