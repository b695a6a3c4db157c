"""QTINIT.EXE keeps every date: a move within a drive is a rename, which
keeps the file's date; a copy (a data directory on another host file
system) is dated through 5701h and read back, and a copy whose date did not
hold (DOSBox 0.74) is removed and stops the run with 21, since the next
update would judge its newer files against the day of the copy. Each case
under both emulators."""

import calendar
import os
import unittest

import cases
import dosbox
import harness
from portable import fill, read_tree


def utc(year, month=6, day=15):
    return calendar.timegm((year, month, day, 10, 20, 30, 0, 0, 0))


Y1994, Y1995, Y1997 = utc(1994), utc(1995), utc(1997)


def dated_tree(root):
    """path -> (bytes, mtime) for files, None for directories."""
    found = read_tree(root)
    return {path: data if data is None else (data, int(os.path.getmtime(
        os.path.join(root, *path.split("/"))))) for path, data in found.items()}


FIRST = {"QUILL.EXE": (b"MZ main", Y1995), "TITLE.QBK": (b"title 95", Y1995),
         "A.QBK": (b"a 95", Y1995), "Z.QBK": (b"z 95", Y1995), "M.QBK": (b"m 95", Y1995),
         "LOGO.QPL": (b"logo 95" * 9000, Y1995), "BELL.VOC": (b"bell 95", Y1995),
         "SONG.QML": (b"song 95", Y1995), "RUN.QSL": (b"run 95", Y1995)}
UPDATE = {"TITLE.QBK": (b"title 97", Y1997), "LOGO.QPL": (b"logo 97" * 9100, Y1997),
          "A.QBK": (b"a 97", Y1997), "Z.QBK": (b"z 97", Y1997), "M.QBK": (b"m 94", Y1994),
          "BELL.VOC": (b"bell 94", Y1994), "SONG.QML": (b"song 97", Y1997),
          "NEW.QBK": (b"new 97", Y1997)}
PLACES = {"QBK": "BOOKS", "QPL": "GRAPHICS", "VOC": "SOUNDS", "QML": "MELODY", "QSL": "SCRIPTS"}


def placed(files):
    return {f"{PLACES[path[-3:]]}/{path}": value for path, value in files.items()
            if path[-3:] in PLACES}


@dosbox.on_each_emulator
class Dates(dosbox.EmulatorTest):
    """A session's run() may be repeated: a new emulator start over the same
    folders (the emulator reads a host folder once)."""

    def test_update_keeps_the_newest_version_of_every_file(self):
        """A first installation dated 1995, then an update with newer (1997)
        and older (1994) versions: the newest of each is in place with its
        date, and no source is left."""
        session = self.session()
        case = session.add()
        fill(case.dir, FIRST)
        session.run()
        self.assertEqual(0, case.code, case.output)
        self.assertEqual(placed(FIRST), data_files(case.dir))
        fill(case.dir, UPDATE)
        session.run()
        self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
            ("T", "LOGO.QPL"), ("T", "A.QBK"), ("S", "M.QBK"), ("T", "NEW.QBK"),
            ("T", "TITLE.QBK"), ("T", "Z.QBK"), ("T", "SONG.QML"), ("S", "BELL.VOC"))),
            case.output)
        self.assertEqual(0, case.code)
        newest = dict(FIRST)
        newest.update({path: value for path, value in UPDATE.items()
                       if path not in FIRST or value[1] > FIRST[path][1]})
        self.assertEqual(placed(newest), data_files(case.dir))

    def test_read_only_source_then_update(self):
        """A read-only source moves by rename; its copy may be written, so
        the next update replaces it."""
        session = self.session()
        case = session.add()
        fill(case.dir, {"QUILL.EXE": (b"MZ main", Y1995), "TITLE.QBK": (b"title 95", Y1995)})
        os.chmod(os.path.join(case.dir, "TITLE.QBK"), 0o444)
        session.run()
        self.assertEqual(0, case.code, case.output)
        fill(case.dir, {"TITLE.QBK": (b"title 97", Y1997)})
        session.run()
        self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
            ("T", "TITLE.QBK"))), case.output)
        self.assertEqual(0, case.code)
        self.assertEqual({"BOOKS/TITLE.QBK": (b"title 97", Y1997)}, data_files(case.dir))

    def test_a_copy_keeps_its_date_or_goes(self):
        """BOOKS on another host file system: no rename there, so the file is
        copied. Where the emulator sets dates the copy has its source's;
        where it does not, the copy is removed and the run stops with 21,
        the source in place."""
        session = self.session()
        case = session.add()
        books = os.path.join(case.dir, "BOOKS")
        os.mkdir(books)
        harness.mount_tmpfs(self, books, size="1m")
        fill(case.dir, {"QUILL.EXE": (b"MZ main", Y1995), "TITLE.QBK": (b"title 97", Y1997),
                        "A.QBK": (b"a 97", Y1997), "BOOKS/A.QBK": (b"a 95", Y1995),
                        "BELL.VOC": (b"bell 97", Y1997)})
        session.run()
        if self.emulator.sets_dates:
            self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
                ("T", "A.QBK"), ("T", "TITLE.QBK"), ("T", "BELL.VOC"))), case.output)
            self.assertEqual(0, case.code)
            self.assertEqual({"BOOKS/A.QBK": (b"a 97", Y1997),
                              "BOOKS/TITLE.QBK": (b"title 97", Y1997),
                              "SOUNDS/BELL.VOC": (b"bell 97", Y1997)}, data_files(case.dir))
        else:  # the older copy went first, replaced; its newer source stays
            self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
                ("T", "A.QBK")) + harness.stop(21)), case.output)
            self.assertEqual(255, case.code)
            self.assertEqual({"A.QBK": (b"a 97", Y1997), "TITLE.QBK": (b"title 97", Y1997),
                              "BELL.VOC": (b"bell 97", Y1997)}, data_files(case.dir))


def data_files(root):
    """The files of a case but the main program: path -> (bytes, mtime)."""
    return {path: value for path, value in dated_tree(root).items()
            if value is not None and path != "QUILL.EXE"}


if __name__ == "__main__":
    unittest.main()
