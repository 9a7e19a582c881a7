// Containment of processor faults. Code run through RunGuarded that raises
// SIGSEGV, SIGBUS, SIGFPE or SIGILL synchronously (a bad access, an integer
// division by zero, an illegal instruction) ends at once and RunGuarded
// returns E_FAIL; the thread and the process go on. Guards nest: a fault
// ends the innermost one. Outside every guard a fault keeps its usual
// effect (the handler that was there before ours is called, or the default
// action is taken), and our handler stays installed for later guards.
//
// The guarded code is left by a long jump, so destructors of objects it
// created on its own stack do not run; guarded code keeps such objects
// outside (the caller owns them) or accepts the leak of a faulted call.
// Under AddressSanitizer, ASAN_OPTIONS must contain allow_user_segv_handler=1
// for our SIGSEGV / SIGBUS / SIGFPE handlers to be installed.
#pragma once

#include <functional>

#include "framework/wintypes.h"

// Runs fn; its result, or E_FAIL after a fault. When pFaultSignal is given
// it receives the signal number of the fault, or 0 when there was none.
HRESULT RunGuarded(const std::function<HRESULT()> &fn, int *pFaultSignal = nullptr);

// Message box stand-in: there is no UI, so the text goes to the debug
// output and the box is answered at once with its first button.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
