; The Windows setup program, Brindlex-Setup-<version>.exe. Built by
; cmake/windows_setup.cmake, which passes:
;   VERSION        the program's version, e.g. 2.0.8
;   PROGRAM        Brindlex.exe
;   NOTICES        THIRD-PARTY-NOTICES.txt
;   EXTENSIONS     the folder that holds extension/ and extension-firefox/
;   CLOSE_RUNNING  close-running.exe (ends a running copy through its quit route)
;   ICON           the program's icon
;   OUT_FILE       where the setup program goes
;
; Per user (the default) it installs into %LocalAppData%\Programs\Brindlex
; without administrator rights; per machine (/ALLUSERS or the first page) into
; %ProgramFiles%\Brindlex, asking for elevation only then.
;
; Command line (all optional):
;   /S              silent
;   /ALLUSERS       per machine          /CURRENTUSER   per user
;   /DESKTOP        desktop shortcut     /AUTOSTART     start with Windows
;   /D=<folder>     install folder (last, unquoted, as NSIS wants it)
; Uninstaller: /S silent (keeps the state folder), /DELETESTATE also removes
; the state folder (settings, task list, start-up log; never downloads).

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include Sections.nsh

!define APP "Brindlex"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brindlex"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${APP}"
OutFile "${OUT_FILE}"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${APP}"

Var AllUsers      ; 1 per machine, 0 per user
Var WasRunning    ; 1 when this setup closed a running copy
Var ModeUser
Var ModeMachine
Var DeleteState   ; uninstaller: 1 removes the state folder

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

Page custom ModePage ModePageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchProgram
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString ModeTitle ${LANG_ENGLISH} "Installation type"
LangString ModeTitle ${LANG_SIMPCHINESE} "安装方式"
LangString ModeSub ${LANG_ENGLISH} "Install Brindlex for yourself or for everyone on this computer."
LangString ModeSub ${LANG_SIMPCHINESE} "只为自己安装 Brindlex，还是为这台电脑的所有用户安装。"
LangString ModeUserText ${LANG_ENGLISH} "Just for me (no administrator rights needed)"
LangString ModeUserText ${LANG_SIMPCHINESE} "只为我安装（不需要管理员权限）"
LangString ModeMachineText ${LANG_ENGLISH} "For everyone on this computer (asks for administrator rights)"
LangString ModeMachineText ${LANG_SIMPCHINESE} "为这台电脑的所有用户安装（需要管理员权限）"
LangString SecProgram ${LANG_ENGLISH} "Brindlex"
LangString SecProgram ${LANG_SIMPCHINESE} "Brindlex"
LangString SecDesktopText ${LANG_ENGLISH} "Desktop shortcut"
LangString SecDesktopText ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString SecAutostartText ${LANG_ENGLISH} "Start Brindlex when I log on"
LangString SecAutostartText ${LANG_SIMPCHINESE} "登录 Windows 时启动 Brindlex"
LangString StillRunning ${LANG_ENGLISH} "Brindlex is still running and could not be asked to quit. Close it (tray icon, Exit) and press Retry."
LangString StillRunning ${LANG_SIMPCHINESE} "Brindlex 仍在运行，无法请求它退出。请先退出它（托盘图标 → 退出），再点“重试”。"
LangString ElevationFailed ${LANG_ENGLISH} "Installing for everyone needs administrator rights."
LangString ElevationFailed ${LANG_SIMPCHINESE} "为所有用户安装需要管理员权限。"
LangString DeleteStateAsk ${LANG_ENGLISH} "Also delete your Brindlex settings and task list in$\r$\n$0 ?$\r$\n$\r$\nYour downloaded files are not touched."
LangString DeleteStateAsk ${LANG_SIMPCHINESE} "同时删除 Brindlex 的设置和任务列表吗？$\r$\n$0$\r$\n$\r$\n已下载的文件不会被删除。"

; ---------------------------------------------------------------- shared

; Ends a copy that runs from $INSTDIR\Brindlex.exe through the program's own
; quit route, so it saves its state; asks the user when that is not possible.
; Sets $WasRunning. Aborts when the user cancels (silent: at once).
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  StrCpy $WasRunning 0
  IfFileExists "$INSTDIR\Brindlex.exe" 0 done
  SetOutPath $PLUGINSDIR
  File "/oname=$PLUGINSDIR\close-running.exe" "${CLOSE_RUNNING}"
  retry:
    nsExec::ExecToLog '"$PLUGINSDIR\close-running.exe" "$INSTDIR\Brindlex.exe" 30'
    Pop $0
    ${If} $0 == 10
      StrCpy $WasRunning 1
    ${ElseIf} $0 != 0
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 5
      Abort "$(StillRunning)"
    ${EndIf}
  done:
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

!macro IS_ADMIN out
  UserInfo::GetAccountType
  Pop ${out}
!macroend

; ---------------------------------------------------------------- install

Function ApplyMode
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

Function DefaultDir
  ; An existing install of the chosen kind is upgraded where it is.
  ${If} $AllUsers == 1
    ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
    StrCmp $0 "" 0 +2
      StrCpy $0 "$PROGRAMFILES64\${APP}"
  ${Else}
    ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
    StrCmp $0 "" 0 +2
      StrCpy $0 "$LOCALAPPDATA\Programs\${APP}"
  ${EndIf}
  StrCpy $INSTDIR $0
FunctionEnd

; Starts this setup again elevated, for everyone, with the same switches.
Function Elevate
  ${GetParameters} $0
  ClearErrors
  ExecShell "runas" "$EXEPATH" "/ALLUSERS $0"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "$(ElevationFailed)" /SD IDOK
    SetErrorLevel 740
  ${EndIf}
  Quit
FunctionEnd


Function ModePage
  !insertmacro MUI_HEADER_TEXT "$(ModeTitle)" "$(ModeSub)"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 20u 100% 14u "$(ModeUserText)"
  Pop $ModeUser
  ${NSD_CreateRadioButton} 0 40u 100% 14u "$(ModeMachineText)"
  Pop $ModeMachine
  ${If} $AllUsers == 1
    ${NSD_Check} $ModeMachine
  ${Else}
    ${NSD_Check} $ModeUser
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModeMachine $0
  ${If} $0 == ${BST_CHECKED}
    !insertmacro IS_ADMIN $0
    ${If} $0 != "Admin"
      Call Elevate
    ${EndIf}
    ${If} $AllUsers != 1
      StrCpy $AllUsers 1
      Call ApplyMode
      Call DefaultDir
    ${EndIf}
  ${ElseIf} $AllUsers != 0
    StrCpy $AllUsers 0
    Call ApplyMode
    Call DefaultDir
  ${EndIf}
FunctionEnd

; Pushes 1 when the log-on value names the program in $INSTDIR exactly as the
; program writes it (with or without its silent-start switch), else 0.
!macro RUN_VALUE_IS_OURS un
Function ${un}RunValueIsOurs
  Push $0
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP}"
  ${If} $0 == '"$INSTDIR\Brindlex.exe"'
  ${OrIf} $0 == '"$INSTDIR\Brindlex.exe" --tray'
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Exch $0
FunctionEnd
!macroend
!insertmacro RUN_VALUE_IS_OURS ""
!insertmacro RUN_VALUE_IS_OURS "un."

Section "$(SecProgram)" SecProgram
  SectionIn RO
  Call CloseRunning
  SetOutPath $INSTDIR
  SetOverwrite on
  File "${PROGRAM}"
  File "${NOTICES}"
  ; The extension folders are replaced whole: a file dropped from the
  ; extension must not linger.
  RMDir /r "$INSTDIR\extension"
  RMDir /r "$INSTDIR\extension-firefox"
  File /r "${EXTENSIONS}/extension"
  File /r "${EXTENSIONS}/extension-firefox"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS"
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Brindlex.exe" "" "$INSTDIR\Brindlex.exe" 0

  ; The size of what is installed, not of the state that may live beside it.
  StrCpy $1 0
  ${GetSize} "$INSTDIR" "/M=Brindlex.exe /S=0K /G=0" $0 $2 $3
  IntOp $1 $1 + $0
  ${GetSize} "$INSTDIR" "/M=THIRD-PARTY-NOTICES.txt /S=0K /G=0" $0 $2 $3
  IntOp $1 $1 + $0
  ${GetSize} "$INSTDIR" "/M=Uninstall.exe /S=0K /G=0" $0 $2 $3
  IntOp $1 $1 + $0
  ${GetSize} "$INSTDIR\extension" "/S=0K" $0 $2 $3
  IntOp $1 $1 + $0
  ${GetSize} "$INSTDIR\extension-firefox" "/S=0K" $0 $2 $3
  IntOp $1 $1 + $0

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${APP}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\Brindlex.exe,0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section /o "$(SecDesktopText)" SecDesktop
  CreateShortCut "$DESKTOP\${APP}.lnk" "$INSTDIR\Brindlex.exe" "" "$INSTDIR\Brindlex.exe" 0
SectionEnd

; The log-on value is the one the program itself writes (Run key of the
; current user, quoted path); one the program wrote already is left as it is.
Section /o "$(SecAutostartText)" SecAutostart
  Call RunValueIsOurs
  Pop $0
  ${If} $0 != 1
    WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\Brindlex.exe"'
  ${EndIf}
SectionEnd

; Choices taken away on an upgrade are taken away on disk too.
Section "-choices"
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\${APP}.lnk"
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    Call RunValueIsOurs
    Pop $0
    ${If} $0 == 1
      DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
    ${EndIf}
  ${EndIf}
SectionEnd

; After the sections, which it selects.
Function .onInit
  InitPluginsDir
  ${GetParameters} $R0
  StrCpy $R9 $INSTDIR   ; given with /D=
  ; The kind of an existing install is the default.
  StrCpy $AllUsers 0
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == ""
    ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
    StrCmp $0 "" +2 0
      StrCpy $AllUsers 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $0
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $0
  ${IfNot} ${Errors}
    StrCpy $AllUsers 0
  ${EndIf}
  ${If} ${Silent}
  ${AndIf} $AllUsers == 1
    !insertmacro IS_ADMIN $0
    ${If} $0 != "Admin"
      Call Elevate
    ${EndIf}
  ${EndIf}
  Call ApplyMode
  Call DefaultDir
  StrCmp $R9 "" +2 0
    StrCpy $INSTDIR $R9

  ClearErrors
  ${GetOptions} $R0 "/DESKTOP" $0
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $0
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
  ; An upgrade keeps what the user has.
  IfFileExists "$DESKTOP\${APP}.lnk" 0 +2
    !insertmacro SelectSection ${SecDesktop}
  Call RunValueIsOurs
  Pop $0
  ${If} $0 == 1
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

Function LaunchProgram
  Exec '"$INSTDIR\Brindlex.exe"'
FunctionEnd

; A program started by an elevated setup would run elevated: no start offer
; for a per-machine install.
Function FinishShow
  ${If} $AllUsers == 1
    ${NSD_Uncheck} $mui.FinishPage.Run
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  ; A silent upgrade brings back the copy it closed, into the tray.
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
  ${AndIf} $AllUsers == 0
    Exec '"$INSTDIR\Brindlex.exe" --tray'
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------- uninstall

Function un.onInit
  InitPluginsDir
  ${GetParameters} $R0
  StrCpy $DeleteState 0
  ClearErrors
  ${GetOptions} $R0 "/DELETESTATE" $0
  ${IfNot} ${Errors}
    StrCpy $DeleteState 1
  ${EndIf}
  ; Per machine when the machine's entry names this folder.
  StrCpy $AllUsers 0
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    StrCpy $AllUsers 1
    !insertmacro IS_ADMIN $0
    ${If} $0 != "Admin"
      ; Again elevated, in place (the running copy is already a temporary
      ; one); NSIS keeps "_?=" out of the parameters, so it is passed again.
      ExecShell "runas" "$EXEPATH" "$R0 _?=$INSTDIR"
      Quit
    ${EndIf}
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

; Removes one item of the state folder $0.
!macro STATE_FILE name
  Delete "$0\${name}"
!macroend

; Deletes the program's own files in the state folder $0, then the folder if
; nothing else is left in it. Downloads saved there stay.
Function un.DeleteStateIn
  !insertmacro STATE_FILE "valtrune-state.json"
  !insertmacro STATE_FILE "valtrune-state.json.tmp"
  !insertmacro STATE_FILE "valtrune.lock"
  !insertmacro STATE_FILE "brindlex-startup.log"
  !insertmacro STATE_FILE "gui-window.json"
  !insertmacro STATE_FILE "gui-window.json.tmp"
  !insertmacro STATE_FILE ".valtrune-write-test"
  RMDir /r "$0\torrents"
  RMDir /r "$0\webview2"
  RMDir "$0"
FunctionEnd

; Removes a value only when it holds what the program wrote.
!macro DELETE_VALUE_IF key name data
  ReadRegStr $1 HKCU "${key}" "${name}"
  StrCmp $1 "${data}" 0 +2
    DeleteRegValue HKCU "${key}" "${name}"
!macroend

; The program's own registrations under the current user, where they still
; name this copy: the open commands it wrote, the .torrent class and the
; log-on value. Another program's (or another copy's) stay.
Function un.RemoveRegistrations
  StrCpy $2 '"$INSTDIR\Brindlex.exe" "%1"'
  ReadRegStr $1 HKCU "Software\Classes\magnet\shell\open\command" ""
  ${If} $1 == $2
    DeleteRegKey HKCU "Software\Classes\magnet\shell\open\command"
    DeleteRegKey /ifempty HKCU "Software\Classes\magnet\shell\open"
    DeleteRegKey /ifempty HKCU "Software\Classes\magnet\shell"
    !insertmacro DELETE_VALUE_IF "Software\Classes\magnet" "" "URL:Magnet Protocol"
    !insertmacro DELETE_VALUE_IF "Software\Classes\magnet" "URL Protocol" ""
    DeleteRegKey /ifempty HKCU "Software\Classes\magnet"
  ${EndIf}
  ReadRegStr $1 HKCU "Software\Classes\brindlex\shell\open\command" ""
  ${If} $1 == $2
    DeleteRegKey HKCU "Software\Classes\brindlex"
  ${EndIf}
  ReadRegStr $1 HKCU "Software\Classes\Brindlex.torrent\shell\open\command" ""
  ${If} $1 == $2
    DeleteRegKey HKCU "Software\Classes\Brindlex.torrent"
    ReadRegStr $1 HKCU "Software\Classes\.torrent" ""
    ${If} $1 == "Brindlex.torrent"
      DeleteRegValue HKCU "Software\Classes\.torrent" ""
      !insertmacro DELETE_VALUE_IF "Software\Classes\.torrent" "Content Type" "application/x-bittorrent"
      DeleteRegKey /ifempty HKCU "Software\Classes\.torrent"
    ${EndIf}
  ${EndIf}
  Call un.RunValueIsOurs
  Pop $1
  ${If} $1 == 1
    DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.CloseRunning

  Delete "$INSTDIR\Brindlex.exe"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  RMDir /r "$INSTDIR\extension"
  RMDir /r "$INSTDIR\extension-firefox"
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$DESKTOP\${APP}.lnk"
  Call un.RemoveRegistrations
  DeleteRegKey SHCTX "${UNINST_KEY}"
  Delete "$INSTDIR\Uninstall.exe"

  ; The state folder: beside the program when its folder was writable for
  ; the program (a per-user install), else ".valtrune" in the profile (a
  ; per-machine one). Asked once; silent keeps it unless /DELETESTATE.
  StrCpy $R1 ""
  ${If} ${FileExists} "$INSTDIR\valtrune-state.json"
  ${OrIf} ${FileExists} "$INSTDIR\brindlex-startup.log"
    StrCpy $R1 $INSTDIR
  ${EndIf}
  StrCpy $R2 ""
  ${If} $AllUsers == 1
  ${AndIf} ${FileExists} "$PROFILE\.valtrune\*.*"
    StrCpy $R2 "$PROFILE\.valtrune"
  ${EndIf}
  ${If} $R1$R2 != ""
  ${AndIf} $DeleteState != 1
  ${AndIfNot} ${Silent}
    StrCpy $0 "$R1"
    ${If} $R2 != ""
      StrCpy $0 "$R2"
      StrCmp $R1 "" +2 0
        StrCpy $0 "$R1$\r$\n$R2"
    ${EndIf}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(DeleteStateAsk)" IDNO +2
      StrCpy $DeleteState 1
  ${EndIf}
  ${If} $DeleteState == 1
    ${If} $R1 != ""
      StrCpy $0 $R1
      Call un.DeleteStateIn
    ${EndIf}
    ${If} $R2 != ""
      StrCpy $0 $R2
      Call un.DeleteStateIn
    ${EndIf}
  ${EndIf}

  RMDir "$INSTDIR"
SectionEnd
