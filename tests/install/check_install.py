#!/usr/bin/env python3
"""Installs the build into a temporary folder, as a package build stages it, and checks what a
desktop finds there: exactly the program, its menu entry, its icon in every theme size, its
software-centre metadata, its manual page, the polkit actions and the package's terms, each
valid for the desktop's own checkers and naming the others consistently; and that the program
started as the entry says opens a window of the class the entry expects.

    check_install.py CMAKE BUILD_FOLDER
"""
import configparser
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

PREFIX = "usr"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
ENTRY = "share/applications/zembrik.desktop"
METAINFO = "share/metainfo/com.tullavar.zembrik.metainfo.xml"
POLICY = "share/polkit-1/actions/com.tullavar.zembrik.policy"
PROGRAM = "bin/zembrik"
MANUAL = "share/man/man1/zembrik.1.gz"
ICON = "zembrik"
EXPECTED_FILES = {
    PROGRAM, ENTRY, METAINFO, POLICY, MANUAL, "share/doc/zembrik/copyright",
    f"share/icons/hicolor/scalable/apps/{ICON}.svg",
    *(f"share/icons/hicolor/{n}x{n}/apps/{ICON}.png" for n in ICON_SIZES),
}

failures = []


def fail(what):
    failures.append(what)
    print(f"FAIL {what}")


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def png_size(path):
    """Width and height from a PNG's header; none when the file is not a PNG."""
    head = path.read_bytes()[:24]
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def check_layout(root):
    staged = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}
    for path in sorted(EXPECTED_FILES - staged):
        fail(f"not installed: {path}")
    for path in sorted(staged - EXPECTED_FILES):
        fail(f"installed but not part of the program: {path}")
    program = root / PROGRAM
    if program.is_file() and not os.access(program, os.X_OK):
        fail(f"{PROGRAM} is not executable")
    for n in ICON_SIZES:
        icon = root / f"share/icons/hicolor/{n}x{n}/apps/{ICON}.png"
        if icon.is_file() and png_size(icon) != (n, n):
            fail(f"{icon.relative_to(root)} is {png_size(icon)}, not a {n}x{n} PNG")


def check_validators(root):
    for command, path in (
        (["desktop-file-validate"], ENTRY),
        (["appstreamcli", "validate", "--no-net", "--explain"], METAINFO),
    ):
        if not (root / path).is_file():
            continue
        result = run(command + [str(root / path)])
        # The desktop checker passes a file with warnings (exit status 0), which are faults too.
        if result.returncode != 0 or "warning:" in result.stdout + result.stderr:
            fail(f"{command[0]} on {path}:\n{result.stdout}{result.stderr}")
    if (root / MANUAL).is_file():
        # man reports what it cannot typeset on standard error.
        result = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", str(root / MANUAL)],
                     env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        if result.returncode != 0 or result.stderr or "zembrik" not in result.stdout:
            fail(f"the manual page does not typeset cleanly:\n{result.stderr}")


def read_entry(root):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(root / ENTRY, encoding="utf-8")
    return entry["Desktop Entry"]


def check_names(root, entry):
    """The files name one another: a menu that follows them reaches the program and its icon."""
    metainfo = ElementTree.parse(root / METAINFO).getroot()
    policy = ElementTree.parse(root / POLICY).getroot()
    exec_words = entry.get("Exec", "").split()
    cases = (
        ("the entry's Exec is the installed program", exec_words[:1], [Path(PROGRAM).name]),
        ("the entry's icon is the installed one", entry.get("Icon"), ICON),
        ("the metainfo launches the entry", metainfo.findtext("launchable"), Path(ENTRY).name),
        ("the metainfo's icon is the entry's", metainfo.findtext("icon"), entry.get("Icon")),
        ("the metainfo provides the program", metainfo.findtext("provides/binary"),
         Path(PROGRAM).name),
        ("the polkit prompts show the program's icon", policy.findtext("icon_name"),
         entry.get("Icon")),
        ("the entry has a Russian generic name", bool(entry.get("GenericName[ru]")), True),
        ("the entry has a Russian comment", bool(entry.get("Comment[ru]")), True),
        ("the metainfo has a Russian summary",
         any(s.get("{http://www.w3.org/XML/1998/namespace}lang") == "ru"
             for s in metainfo.findall("summary")), True),
    )
    for name, actual, expected in cases:
        if actual != expected:
            fail(f"{name}: {actual!r} instead of {expected!r}")
    for category in ("Network", "InstantMessaging"):
        if category not in entry.get("Categories", "").split(";"):
            fail(f"the entry's categories {entry.get('Categories')!r} lack {category}")
    dynamic = run(["readelf", "--dynamic", str(root / PROGRAM)]).stdout
    if "RPATH" in dynamic or "RUNPATH" in dynamic:
        fail(f"the installed program searches libraries in a folder of the build:\n{dynamic}")


def start_display(folder):
    """An Xvfb on a display number it picks itself; its process and the display's name."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        cwd=folder)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    return xvfb, f":{number}"


def window_classes(display, pid, deadline):
    """WM_CLASS of the first window of `pid` that has one, once it is mapped; none by the
    deadline."""
    environment = {**os.environ, "DISPLAY": display}
    while time.monotonic() < deadline:
        found = run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."],
                    env=environment)
        for window in found.stdout.split():
            classes = run(["xprop", "-id", window, "WM_CLASS"], env=environment).stdout
            if "=" in classes:
                return [word.strip().strip('"') for word in classes.split("=", 1)[1].split(",")]
        time.sleep(0.2)
    return None


def check_window_class(root, entry, folder):
    """The program started by the entry's command, under another name than its file's, still
    opens a window whose class is the entry's StartupWMClass: the desktop ties the window to
    the entry (its icon and name in the dock) by that class."""
    xvfb, display = start_display(folder)
    program = None
    try:
        if display == ":":
            fail("Xvfb did not start")
            return
        environment = {
            "PATH": f"{root / 'bin'}:/usr/bin:/bin",
            "HOME": str(folder),
            "LOCALAPPDATA": str(folder / "profile"),
            "DISPLAY": display,
            "QT_QPA_PLATFORM": "xcb",
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={folder}/no-bus",
            "ZB_SMOKE_TEST": "1",
            "ZB_SERVER_ORIGIN": "https://127.0.0.1:1",
        }
        for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if sanitizer in os.environ:
                environment[sanitizer] = os.environ[sanitizer]
        command = entry.get("Exec", "").split()
        found = shutil.which(command[0], path=environment["PATH"]) if command else None
        if found != str(root / PROGRAM):
            fail(f"the entry's command {command} finds {found}, not the installed program")
            return
        with open(folder / "program.log", "w") as log:
            program = subprocess.Popen(["renamed-launcher"] + command[1:], executable=found,
                                       env=environment, stdout=log, stderr=subprocess.STDOUT)
        classes = window_classes(display, program.pid, time.monotonic() + 60)
        if classes is None:
            fail(f"no window within 60 s:\n{(folder / 'program.log').read_text()}")
        elif classes[-1] != entry.get("StartupWMClass"):
            fail(f"the window's class {classes} does not end in the entry's StartupWMClass "
                 f"{entry.get('StartupWMClass')!r}")
    finally:
        for process in (program, xvfb):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="zembrik-install-") as temporary:
        folder = Path(temporary)
        staged = run([cmake, "--install", build, "--prefix", f"/{PREFIX}"],
                     env={**os.environ, "DESTDIR": str(folder / "stage")})
        if staged.returncode != 0:
            fail(f"cmake --install:\n{staged.stdout}{staged.stderr}")
            return 1
        root = folder / "stage" / PREFIX
        check_layout(root)
        check_validators(root)
        if (root / ENTRY).is_file() and (root / METAINFO).is_file() and (root / POLICY).is_file():
            entry = read_entry(root)
            check_names(root, entry)
            if (root / PROGRAM).is_file():
                check_window_class(root, entry, folder)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
