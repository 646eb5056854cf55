# Writes the manual page from the program's own usage text: cmake -DPROGRAM=... -DVERSION=...
# -DOUT=veilcast.1 -P manpage.cmake. The usage is what `veilcast --help` prints (on standard
# error, with exit code 2).
execute_process(COMMAND "${PROGRAM}" --lang en --help ERROR_VARIABLE usage OUTPUT_QUIET RESULT_VARIABLE code)
if(NOT code EQUAL 2 OR usage STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help gave code ${code} and no usage")
endif()
string(STRIP "${usage}" usage)
# troff: a backslash is written as \e, and a line may not start with a dot or an apostrophe.
string(REPLACE "\\" "\\e" usage "${usage}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" usage "${usage}")
string(TIMESTAMP year "%Y")
file(WRITE "${OUT}" ".TH VEILCAST 1 \"\" \"veilcast ${VERSION}\" \"User Commands\"
.SH NAME
veilcast \\- this PC's screen, sound and input in a standalone VR headset
.SH SYNOPSIS
.B veilcast
[\\fIoptions\\fR]
.SH DESCRIPTION
veilcast is the host on the PC side for a standalone VR headset: it streams the screen and the
sound over the home network, encrypted, and takes the headset's keyboard, mouse and gamepad
input. With no arguments it shows its icon in the desktop's tray where the desktop has one, and
otherwise runs as a service in the terminal. A headset is paired once, with a six-digit code.
.SH OPTIONS
.nf
${usage}
.fi
.SH FILES
.TP
.I ~/.local/share/veilcast/
paired headsets, settings and the log (\\fBVEILCAST_DATA_DIR\\fR or \\fBXDG_DATA_HOME\\fR move it)
.TP
.I /usr/lib/udev/rules.d/70-veilcast-uinput.rules
gives the user at the seat access to /dev/uinput for the virtual gamepad
.SH SEE ALSO
.BR systemctl (1):
\\fBsystemctl --user enable --now veilcast.service\\fR starts veilcast with the graphical session.
")
