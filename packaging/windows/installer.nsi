; The Windows installer: makensis -DVERSION=1.0.0 -DSOURCE=<package folder> -DOUTFILE=<setup.exe>
;   -DUNINSTALL_LIST=<uninstall-files.nsh> [-DSIGN=<sign.sh>] installer.nsi
; Installs the package folder's files into Program Files, a Start-menu entry (a desktop one when
; chosen), and an uninstaller registered in the installed-programs list that removes exactly the
; files installed (the list is made from the package folder by package.sh). It installs only
; under Program Files, which only administrators can write: the program runs elevated. At install
; time it says when the WebView2 runtime is missing; the program offers to install it at its
; first start, where the download is checked (a folder only administrators can write, Microsoft's
; signature on the file that is then started).
Unicode true
Target amd64-unicode
!include "LogicLib.nsh"
!include "x64.nsh"
!include "WinMessages.nsh"

!define PRODUCT "Vantrelo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrelo"
; The runtime's client id in EdgeUpdate, and its per-machine key on 64-bit Windows (Microsoft's
; "Detect if a WebView2 Runtime is already installed").
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; The program's main window, and its argument that removes the web view data folders of ended
; runs by its own rules (never through a link).
!define WINDOW_CLASS "VantreloShellWindow"
!define REMOVE_WEB_DATA "--remove-web-data-folders"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

!ifdef SIGN
  ; The uninstaller is written inside the installer: signed before it is packed, then the
  ; installer itself.
  !uninstfinalize 'bash "${SIGN}" "%1"' = 0
  !finalize 'bash "${SIGN}" "%1"' = 0
!endif

Page components
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  ; Only under Program Files, whatever /D or an earlier installation said.
  StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; A running Vantrelo holds its files and the tunnel: asked first, then closed through its window
; as the player would close it. Aborts when it is declined or does not end.
!macro StopRunningProgram un
Function ${un}StopRunningProgram
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 == 0
    Return
  ${EndIf}
  MessageBox MB_OKCANCEL|MB_ICONQUESTION "${PRODUCT} is running. Close it (and its connection) to go on?" /SD IDOK IDOK close
  Abort
  close:
  SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  ${For} $1 1 30
    Sleep 500
    FindWindow $0 "${WINDOW_CLASS}"
    ${IfThen} $0 == 0 ${|} ${ExitFor} ${|}
  ${Next}
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} did not close. Close it and try again." /SD IDOK
    Abort
  ${EndIf}
  Sleep 1000 ; the process ends shortly after its window
FunctionEnd
!macroend
!insertmacro StopRunningProgram ""
!insertmacro StopRunningProgram "un."

; An earlier installation goes first, by its own uninstaller, so that none of its files stay.
; Only one under Program Files is run: a program elsewhere could be anyone's.
Function RemoveEarlierVersion
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == ""
  ${OrIfNot} ${FileExists} "$R0\uninstall.exe"
    Return
  ${EndIf}
  StrLen $R2 "$PROGRAMFILES64\"
  StrCpy $R1 $R0 $R2
  ${If} $R1 != "$PROGRAMFILES64\"
    DetailPrint "An earlier ${PRODUCT} in $R0 is left as it is: it is not under Program Files"
    Return
  ${EndIf}
  DetailPrint "Removing the earlier ${PRODUCT} in $R0"
  ExecWait '"$R0\uninstall.exe" /S _?=$R0' $R3
  Delete "$R0\uninstall.exe"
  RMDir "$R0"
FunctionEnd

; $0: the installed runtime's version, empty when there is none.
Function WebView2Version
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  Call StopRunningProgram
  Call RemoveEarlierVersion
  SetOutPath "$INSTDIR"
  File /r "${SOURCE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\vantrelo.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vantrelo.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The web view runtime: the program offers it at its first start (and checks what it fetches).
  Call WebView2Version
  ${If} $0 == ""
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed: ${PRODUCT} offers to install it at its first start"
  ${EndIf}
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\vantrelo.exe"
SectionEnd

Section "Uninstall"
  Call un.StopRunningProgram
  ; The web view data folders of ended runs (ProgramData\Vantrelo.WebView2.*), by the program.
  ${If} ${FileExists} "$INSTDIR\vantrelo.exe"
    ExecWait '"$INSTDIR\vantrelo.exe" ${REMOVE_WEB_DATA}'
  ${EndIf}
  !include "${UNINSTALL_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
