"""End-to-end cases that hold on every platform: one table, run against the
POSIX command (portable_test) and against QTINIT.EXE in DOSBox (dos_test).

Fixtures use upper-case 8.3 names without case twins, and times at even
seconds, so that what the two platforms print and leave is the same. Each
row: the files before (path -> (bytes, mtime)), the command words, the keys
on standard input, the console text, the exit code, and the files after
(path -> bytes; None for a directory). Times after a run are checked by the
POSIX runner only (DOSBox 0.74 cannot set a file's date)."""

from harness import BANNER, COMPLETED, QUIET_START, file_lines, stop, OLD, NEW

DIRS = ["GRAPHICS", "BOOKS", "MELODY", "SOUNDS", "TEXT", "FMMUSIC", "SCRIPTS", "PCX"]
BASE = {"QUILL.EXE": (b"MZ main", OLD), "INSTALL.EXE": (b"MZ setup", OLD),
        "SETUP.DAT": (b"config", OLD)}


def tree(*extra, base=True, dirs=True, install=True, setup=True):
    """Files after a run: the main program, the data directories, and the
    given (path, bytes) pairs."""
    after = {"QUILL.EXE": b"MZ main"} if base else {}
    if install and base:
        after["INSTALL.EXE"] = b"MZ setup"
    if setup and base:
        after["SETUP.DAT"] = b"config"
    if dirs:
        after.update({d: None for d in DIRS})
    after.update(dict(extra))
    return after


def before(*extra, base=True):
    files = dict(BASE) if base else {}
    files.update({path: (data, mtime) for path, data, mtime in extra})
    return files


UNTOUCHED = tree(dirs=False)
DONE = tree(install=False, setup=False)
QUIET_DONE = QUIET_START + "\n\n"
ASKED_DONE = BANNER + "\n\n" + COMPLETED
DECLINED = BANNER + "\n\n" + stop(0)

SIZES = {"S0.QBK": 0, "S1.QBK": 1, "S31999.QBK": 31999, "S32000.QBK": 32000,
         "S32001.QBK": 32001, "S64000.QBK": 64000, "S64001.QBK": 64001}


def sized(name, size):
    return bytes((i * 7 + len(name)) % 251 for i in range(size))


CASES = [
    # name, files before, args, keys, console text, exit code, files after
    ("not_installation_asked", before(base=False), (), b"y", stop(7), 255, {}),
    ("not_installation_quiet", before(base=False), ("/S",), b"", QUIET_START + stop(7), 255, {}),
    ("answer_y", before(), (), b"y", ASKED_DONE, 0, DONE),
    ("answer_upper_y", before(), (), b"Y", ASKED_DONE, 0, DONE),
    ("answer_n", before(), (), b"n", DECLINED, 255, UNTOUCHED),
    ("answer_upper_n", before(), (), b"N", DECLINED, 255, UNTOUCHED),
    ("escape", before(), (), b"\x1b", BANNER, 1, UNTOUCHED),
    ("ctrl_c_character", before(), (), b"\x03", BANNER, 1, UNTOUCHED),
    ("ignored_keys_then_y", before(), (), b"12 \rqz\x1a\x1cy", ASKED_DONE, 0, DONE),
    ("extended_key_passed_over", before(), (), b"\x00Y\x00\x4bn", DECLINED, 255, UNTOUCHED),
    ("end_of_input_is_n", before(), (), b"", DECLINED, 255, UNTOUCHED),
    ("end_of_input_after_ignored_keys", before(), (), b"abc", DECLINED, 255, UNTOUCHED),
    ("switch_s", before(), ("/S",), b"", QUIET_DONE, 0, DONE),
    ("switch_lower_s", before(), ("/s",), b"", QUIET_DONE, 0, DONE),
    ("switch_v_keeps_setup", before(), ("/V",), b"", QUIET_DONE, 0, tree(install=False)),
    ("switch_lower_v", before(), ("/v",), b"", QUIET_DONE, 0, tree(install=False)),
    ("switch_silent_is_s", before(), ("/SILENT",), b"", QUIET_DONE, 0, DONE),
    ("switch_sv_is_s", before(), ("/SV",), b"", QUIET_DONE, 0, DONE),
    ("switches_s_then_v", before(), ("/S", "/V"), b"", QUIET_DONE, 0, tree(install=False)),
    ("switches_v_then_s", before(), ("/V", "/S"), b"", QUIET_DONE, 0, tree(install=False)),
    ("minus_is_no_switch", before(), ("-S",), b"y", ASKED_DONE, 0, DONE),
    ("other_letter_ignored", before(), ("/X",), b"n", DECLINED, 255, UNTOUCHED),
    ("no_installer_no_setup",
     {"QUILL.EXE": (b"MZ main", OLD)}, ("/S",), b"", QUIET_DONE, 0, DONE),
    ("every_slot",
     before(("A.QPL", b"qpl", NEW), ("B.QBK", b"qbk", NEW), ("C.QML", b"qml", NEW),
            ("D.VOC", b"voc", NEW), ("E.TXT", b"txt", NEW), ("F.CMF", b"cmf", NEW),
            ("G.QSL", b"qsl", NEW), ("H.PCX", b"pcx", NEW), ("NOTES.DOC", b"doc", NEW)),
     ("/S",), b"",
     QUIET_DONE + file_lines(("T", "A.QPL"), ("T", "B.QBK"), ("T", "C.QML"), ("T", "D.VOC"),
                             ("T", "E.TXT"), ("T", "F.CMF"), ("T", "G.QSL"), ("T", "H.PCX")),
     0,
     tree(("GRAPHICS/A.QPL", b"qpl"), ("BOOKS/B.QBK", b"qbk"), ("MELODY/C.QML", b"qml"),
          ("SOUNDS/D.VOC", b"voc"), ("TEXT/E.TXT", b"txt"), ("FMMUSIC/F.CMF", b"cmf"),
          ("SCRIPTS/G.QSL", b"qsl"), ("PCX/H.PCX", b"pcx"), ("NOTES.DOC", b"doc"),
          install=False, setup=False)),
    ("interactive_transfer",
     before(("TITLE.QBK", b"book", NEW)), (), b"y",
     BANNER + "\n\n" + file_lines(("T", "TITLE.QBK")) + COMPLETED, 0,
     tree(("BOOKS/TITLE.QBK", b"book"), install=False, setup=False)),
    ("decisions",
     before(("NOCOPY.QBK", b"new", NEW), ("OLDER.QBK", b"new", NEW), ("SAME.QBK", b"here", NEW),
            ("NEWER.QBK", b"here", OLD), ("BOOKS/OLDER.QBK", b"old longer copy", OLD),
            ("BOOKS/SAME.QBK", b"copy", NEW), ("BOOKS/NEWER.QBK", b"newer copy", NEW)),
     ("/S",), b"",
     QUIET_DONE + file_lines(("S", "NEWER.QBK"), ("T", "NOCOPY.QBK"), ("T", "OLDER.QBK"),
                             ("S", "SAME.QBK")),
     0,
     tree(("BOOKS/NOCOPY.QBK", b"new"), ("BOOKS/OLDER.QBK", b"new"), ("BOOKS/SAME.QBK", b"copy"),
          ("BOOKS/NEWER.QBK", b"newer copy"), install=False, setup=False)),
    ("chunk_sizes",
     before(*[(name, sized(name, size), NEW) for name, size in SIZES.items()]), ("/S",), b"",
     QUIET_DONE + file_lines(*[("T", name) for name in sorted(SIZES)]), 0,
     tree(*[("BOOKS/" + name, sized(name, size)) for name, size in SIZES.items()],
          install=False, setup=False)),
    ("data_directory_blocked_by_file",
     before(("BOOKS", b"a plain file", OLD), ("A.QPL", b"qpl", NEW)), ("/S",), b"",
     QUIET_DONE + stop(20), 255,
     tree(("GRAPHICS", None), ("BOOKS", b"a plain file"), ("A.QPL", b"qpl"), dirs=False)),
    ("second_run_finds_nothing",
     {"QUILL.EXE": (b"MZ main", OLD), **{d: (None, OLD) for d in DIRS}},
     ("/S",), b"", QUIET_DONE, 0, DONE),
]
