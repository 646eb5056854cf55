; The per-user Windows installer: veilcast.exe and veilcast.com in the user's Programs folder
; without elevation, a Start menu entry, an entry in Apps & features, and an uninstaller that ends
; a running copy, removes the start-with-Windows value, offers to erase the data as the tray
; does, and asks for elevation only to remove a firewall rule that exists. /S runs either silently
; (the silent uninstaller keeps the data unless /ERASE is given too).
; makensis -DVERSION=x.y.z -DBINARIES=dir -DOUTFILE=file veilcast.nsi
; A 64-bit installer for a 64-bit program (and Wine prefixes without 32-bit support).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

!define PRODUCT "veilcast"
!define PUBLISHER "veilcast developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetShellVarContext current
FunctionEnd

Section "veilcast"
  SetOutPath "$INSTDIR"
  ; A running copy would hold the files: ask it to end first (nothing happens when none runs).
  ${If} ${FileExists} "$INSTDIR\veilcast.exe"
    ExecWait '"$INSTDIR\veilcast.exe" --quit'
  ${EndIf}
  File "${BINARIES}\veilcast.exe"
  File "${BINARIES}\veilcast.com"
  File "${BINARIES}\README.txt"
  File "${BINARIES}\LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\veilcast.exe" "" "$INSTDIR\veilcast.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\veilcast.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  ExecWait '"$INSTDIR\veilcast.exe" --quit'
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"

  ; The firewall rule is the one thing that needs an administrator: ask only when it exists.
  nsExec::ExecToStack 'netsh advfirewall firewall show rule name="${PRODUCT}"'
  Pop $0
  Pop $1
  ${If} $0 == 0
    ExecShellWait "runas" "$INSTDIR\veilcast.exe" "--firewall-remove" SW_HIDE
  ${EndIf}

  ; The data, as the tray's erase does it, after a question (silently only with /ERASE).
  StrCpy $2 "no"
  ${GetParameters} $3
  ClearErrors
  ${GetOptions} $3 "/ERASE" $4
  ${IfNot} ${Errors}
    StrCpy $2 "yes"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION "Also erase your paired headsets, settings and log?$\n$\nEffacer aussi vos casques associés, vos réglages et le journal ?" IDNO no_erase
    StrCpy $2 "yes"
    no_erase:
  ${EndIf}
  ${If} $2 == "yes"
    ExecWait '"$INSTDIR\veilcast.exe" --erase-data'
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\veilcast.exe"
  Delete "$INSTDIR\veilcast.com"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
