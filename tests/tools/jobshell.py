"""A shell's job control in miniature, for the tests: runs a command as the
foreground job of the terminal on its stdin. When the job stops (Ctrl-Z) it
takes the terminal back, reports on stderr the mode the job left it in
("stopped canonical=True" when in line mode with echo), puts it in line
mode with echo as a shell does, and waits for SIGUSR1, its "fg", to give the
terminal back to the job and continue it. Exits with the job's exit code.

    jobshell.py COMMAND [ARG...]
"""
import os
import signal
import sys
import termios


def line_mode(fd):
    lflag = termios.tcgetattr(fd)[3]
    return bool(lflag & termios.ICANON) and bool(lflag & termios.ECHO)


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) >= 2 else 2
    fd = 0
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(fd, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
        os.execvp(sys.argv[1], sys.argv[1:])
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the child did it first
    os.tcsetpgrp(fd, pid)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(fd, os.getpgrp())
            print(f"stopped canonical={line_mode(fd)}", file=sys.stderr, flush=True)
            attrs = termios.tcgetattr(fd)
            attrs[3] |= termios.ICANON | termios.ECHO
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            signal.sigwait({signal.SIGUSR1})
            os.tcsetpgrp(fd, pid)
            os.killpg(pid, signal.SIGCONT)
            continue
        code = os.waitstatus_to_exitcode(status)
        sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    sys.exit(main())
