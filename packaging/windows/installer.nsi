; The Windows installer: makensis -DVERSION=1.0.0 -DSOURCE=<package folder> -DOUTFILE=<setup.exe>
;   -DUNINSTALL_LIST=<uninstall-files.nsh> [-DSIGN=<sign.sh>] installer.nsi
; Installs the package folder's files into Program Files, a Start-menu entry (a desktop one when
; chosen), and an uninstaller registered in the installed-programs list that removes exactly the
; files installed (the list is made from the package folder by package.sh). At install time it
; looks for the WebView2 runtime and offers to install it as the program does at start.
Unicode true
Target amd64-unicode
!include "LogicLib.nsh"
!include "x64.nsh"

!define PRODUCT "Vantrelo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrelo"
; The runtime's client id in EdgeUpdate, and its per-machine key on 64-bit Windows (Microsoft's
; "Detect if a WebView2 Runtime is already installed").
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_BOOTSTRAPPER "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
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
Page directory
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
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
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

  ; The web view runtime: the same offer as the program's at start. A silent install asks
  ; nothing (the program asks at its first start).
  Call WebView2Version
  ${If} $0 == ""
    MessageBox MB_YESNO|MB_ICONQUESTION "${PRODUCT} shows its window with the Microsoft Edge WebView2 Runtime, which is not installed.$\n$\nDownload it from Microsoft and install it now?" /SD IDNO IDNO webview2_done
    DetailPrint "Downloading the WebView2 runtime's installer from Microsoft"
    ; curl.exe is part of Windows 10 (1803) and later.
    nsExec::ExecToLog '"$SYSDIR\curl.exe" --fail --silent --show-error --location --proto =https --output "$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${WEBVIEW2_BOOTSTRAPPER}"'
    Pop $1
    ${If} $1 == 0
      ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $1
    ${EndIf}
    Call WebView2Version
    ${If} $0 == ""
      MessageBox MB_OK|MB_ICONEXCLAMATION "The WebView2 runtime could not be installed. ${PRODUCT} offers it again at its start; see README.txt." /SD IDOK
    ${EndIf}
  webview2_done:
  ${EndIf}
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\vantrelo.exe"
SectionEnd

Section "Uninstall"
  !include "${UNINSTALL_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
