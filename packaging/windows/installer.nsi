; The Windows setup program: a per-user installation of the receiver folder, no administrator rights.
; Built by scripts/package-windows, which passes
;   VERSION      the receiver's version (0.1.1)
;   STAGE        the folder to install, as it runs
;   UNINSTALL    a generated include that deletes exactly the files and folders of STAGE
;   SIZE_KB      the installed size, for the apps list
;   OUTFILE      the setup program to write
;   ICON         the receiver's icon as .ico (optional)
; An older version in the same folder is removed by its own uninstaller (in upgrade mode, which keeps
; the link handler and start at sign-in) before the new files are copied.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define APP "Corvane Receiver"
!define EXE "corvane-receiver.exe"
!define PUBLISHER "Corvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneReceiver"
; The receiver's own registration (corvane-receiver.exe --register-protocol) writes the same values.
!define SCHEME_KEY "Software\Classes\corvane-receiver"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "CorvaneReceiver"
!define SHORTCUT "$SMPROGRAMS\${APP}.lnk"

; Exit statuses besides NSIS's own (0 done, 1 cancelled, 2 aborted).
!define EXIT_RUNNING 3
!define EXIT_OLD_VERSION 4

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP} ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "The Corvane Receiver authors"

!define MUI_ABORTWARNING
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var program  ; the executable as the receiver quotes it on a command line

; Functions for the installer and, prefixed un., for the uninstaller.
!macro SHARED un
  ; $program: "$INSTDIR\corvane-receiver.exe", in quotes when the path holds a space or a tab, as the
  ; receiver quotes its own path in the registry.
  Function ${un}QuoteProgram
    Push $0
    Push $1
    Push $2
    StrCpy $program "$INSTDIR\${EXE}"
    StrLen $2 $program
    StrCpy $0 0
    ${DoWhile} $0 < $2
      StrCpy $1 $program 1 $0
      ${If} $1 == " "
      ${OrIf} $1 == "$\t"
        StrCpy $program '"$program"'
        ${Break}
      ${EndIf}
      IntOp $0 $0 + 1
    ${Loop}
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd

  ; A running receiver holds its executable: Windows refuses to open it for writing. The user closes
  ; it and tries again, or gives up; a silent run gives up with its own exit status.
  Function ${un}WaitUntilNotRunning
    ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
      ClearErrors
      FileOpen $0 "$INSTDIR\${EXE}" a
      ${IfNot} ${Errors}
        FileClose $0
        ${Break}
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${APP} is running. Quit it (in the menu of its tray icon: Quit Corvane Receiver), then choose Retry." /SD IDCANCEL IDRETRY retry
      SetErrorLevel ${EXIT_RUNNING}
      Quit
      retry:
    ${Loop}
  FunctionEnd
!macroend
!insertmacro SHARED ""
!insertmacro SHARED "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call WaitUntilNotRunning

  ${If} ${FileExists} "$INSTDIR\Uninstall.exe"
    DetailPrint "Removing the installed version"
    ; _?= runs the old uninstaller in place and waits for it.
    ExecWait '"$INSTDIR\Uninstall.exe" /S /UPGRADE _?=$INSTDIR' $0
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONSTOP "The installed version could not be removed (status $0)." /SD IDOK
      SetErrorLevel ${EXIT_OLD_VERSION}
      Quit
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  Call QuoteProgram
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:Corvane Receiver"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '$program --oauth-callback "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

; Pushes 1 when the command on the stack starts this installation's executable, else 0.
; StrCmp ignores case, as Windows paths do.
Function un.StartsThisProgram
  Exch $0
  Push $1
  StrLen $1 $program
  StrCpy $1 $0 $1
  StrCpy $0 0
  ${If} $1 == $program
    StrCpy $0 1
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Removes what the installer added. The data directory (%LOCALAPPDATA%\Corvane: profiles, pairing,
; settings) is not the installer's and stays; so do files the user put into the folder. With /UPGRADE
; (the next version's installer) the link handler, start at sign-in and the apps-list entry stay too.
Section "Uninstall"
  Call un.WaitUntilNotRunning
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/UPGRADE" $R1
  ${If} ${Errors}
    StrCpy $R1 0
  ${Else}
    StrCpy $R1 1
  ${EndIf}

  !include "${UNINSTALL}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"

  ${If} $R1 == 0
    ; Only values that start this installation: another copy may have registered itself since.
    Call un.QuoteProgram
    ReadRegStr $0 HKCU "${SCHEME_KEY}\shell\open\command" ""
    Push $0
    Call un.StartsThisProgram
    Pop $0
    ${If} $0 == 1
      DeleteRegKey HKCU "${SCHEME_KEY}"
    ${EndIf}
    ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    Push $0
    Call un.StartsThisProgram
    Pop $0
    ${If} $0 == 1
      DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${EndIf}
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 == $INSTDIR
      DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
  ${EndIf}
SectionEnd
