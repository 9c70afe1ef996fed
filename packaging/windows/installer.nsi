; The per-user installer: %LocalAppData%\Programs\ONYXVEIL Player, no elevation (the
; program itself runs as invoker), a Start-menu shortcut, and an uninstaller that removes
; the program and leaves the user's data (%AppData%\OnyxPlayer, %LocalAppData%\OnyxPlayer
; and the web view's profile) where it is.
;
;   makensis -DEXE=<path of OnyxPlayer.exe> -DOUTFILE=<installer path> installer.nsi
; A 64-bit installer for the 64-bit program (and one that runs where only 64-bit Windows
; programs can, as under a 64-bit-only Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APPNAME "ONYXVEIL Player"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.onyxveil.Player"

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APPNAME}"
Icon "OnyxPlayer.ico"
UninstallIcon "OnyxPlayer.ico"
VIProductVersion "1.0.0.0"
VIAddVersionKey /LANG=0 "ProductName" "${APPNAME}"
VIAddVersionKey /LANG=0 "CompanyName" "ONYXVEIL"
VIAddVersionKey /LANG=0 "FileDescription" "${APPNAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "1.0.0.0"
VIAddVersionKey /LANG=0 "ProductVersion" "1.0.0"
VIAddVersionKey /LANG=0 "LegalCopyright" "© 2026 ONYXVEIL"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
LoadLanguageFile "${NSISDIR}\Contrib\Language files\German.nlf"

!include "WinMessages.nsh"

; The player's main window (src/shell/win/window.cpp); closing it ends the player.
!define WINDOW_CLASS "com.onyxveil.Player.Window"
!define STILL_RUNNING "ONYXVEIL Player läuft noch und konnte nicht beendet werden.$\r$\n$\r$\nBitte schließen Sie das Programm und versuchen Sie es dann erneut."

; A running program's file cannot be replaced or removed, and its uninstall entry must not
; go while it stays behind. Both the installer and the uninstaller first ask a running
; player to close, as the user would by closing its window, and wait for it to end; a player
; without a window (browser mode), or one that does not end, is left to the user, and the
; setup stops without having changed anything.
!macro PLAYER_FUNCTIONS un
  ; $0 = 1 while OnyxPlayer.exe in $INSTDIR runs: Windows lets nobody write a running
  ; program's file.
  Function ${un}PlayerRunning
    StrCpy $0 0
    IfFileExists "$INSTDIR\OnyxPlayer.exe" 0 done
    ClearErrors
    FileOpen $1 "$INSTDIR\OnyxPlayer.exe" a
    IfErrors 0 +3
      StrCpy $0 1
      Goto done
    FileClose $1
    done:
  FunctionEnd

  ; Ends a running player or stops the setup (exit status 2).
  Function ${un}ClosePlayer
    Call ${un}PlayerRunning
    StrCmp $0 1 0 done
    FindWindow $1 "${WINDOW_CLASS}"
    IntCmp $1 0 refuse
    SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ; Closing saves the player's state first (a few seconds at most).
    StrCpy $2 0
    wait:
      Sleep 250
      Call ${un}PlayerRunning
      StrCmp $0 0 done
      IntOp $2 $2 + 1
      IntCmp $2 120 refuse wait refuse
    refuse:
      DetailPrint "ONYXVEIL Player läuft noch."
      MessageBox MB_OK|MB_ICONEXCLAMATION "${STILL_RUNNING}" /SD IDOK
      SetErrorLevel 2
      Quit
    done:
  FunctionEnd
!macroend
!insertmacro PLAYER_FUNCTIONS ""
!insertmacro PLAYER_FUNCTIONS "un."

Section "Install"
  SetShellVarContext current
  Call ClosePlayer
  SetOutPath "$INSTDIR"
  File "/oname=OnyxPlayer.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APPNAME}.lnk" "$INSTDIR\OnyxPlayer.exe" "" "$INSTDIR\OnyxPlayer.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "1.0.0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "ONYXVEIL"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\OnyxPlayer.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.ClosePlayer
  Delete "$INSTDIR\OnyxPlayer.exe"
  ; The program stayed (it was started again, or something holds its file): the entry and
  ; the shortcut stay with it, so that it can still be found and removed later.
  IfFileExists "$INSTDIR\OnyxPlayer.exe" 0 removed
    MessageBox MB_OK|MB_ICONEXCLAMATION "${STILL_RUNNING}" /SD IDOK
    SetErrorLevel 2
    Quit
  removed:
  Delete "$SMPROGRAMS\${APPNAME}.lnk"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
