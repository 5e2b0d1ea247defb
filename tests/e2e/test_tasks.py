"""`tasks`: the table of recorded downloads, byte for byte, read from crafted state.db files."""
import os
import sqlite3

from kvtest import BinaryTest

HEADER = "ID" + " " * 26 + " " + " " * 10 + "进度" + " " + " " * 8 + "状态" + " " + " " * 6 + "大小" + "  来源\n"
EMPTY = "本地无下载任务\n" + HEADER


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def row_line(tid, got, total, status, size, source):
    """The row as the table prints it: widths in characters, integer arithmetic toward zero."""
    pct = 0 if total <= 0 else trunc_div(got * 100, total)
    mib = trunc_div(size, 1048576)
    src = "-" if source is None else source
    return f"{tid:<28} {got:>4}/{total:<4}{pct:>3}% {status:>10} {mib:>8}MB  {src}\n"


class Tasks(BinaryTest):
    def tasks(self, *args):
        return self.run_bin("tasks", *args)

    def db(self):
        return sqlite3.connect(self.path("state.db"))

    def insert(self, rows):
        """rows: (id, got, total, status, size, source, updated_at)."""
        with self.db() as c:
            for tid, got, total, status, size, source, updated in rows:
                c.execute("INSERT INTO tasks VALUES (?, 'rel', 'app', '1.0', ?, ?, ?, ?, NULL, ?, 1, ?)",
                          (tid, size, total, got, status, source, updated))
        c.close()

    def test_empty_store_prints_notice_then_header(self):
        r = self.tasks()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), EMPTY)
        self.assertEqual(r.stderr, b"")
        # Running it created the data directories and a migrated file.
        for d in ("cache", "downloads"):
            self.assertTrue(os.path.isdir(self.path(d)))
        c = self.db()
        self.assertEqual(c.execute("SELECT version FROM schema_meta").fetchall(), [(6,)])
        c.close()

    def test_rows_newest_first_with_exact_columns(self):
        self.assertEqual(self.tasks().returncode, 0)
        rows = [
            ("a-3of10", 3, 10, "running", 1048575, None, 600),
            ("b-none", 0, 0, "done", 1048576, "mirror", 500),
            ("任务一", 1, 4, "运行中", 5 * 1048576 + 1, "镜像", 400),
            ("x" * 40, 12345, 99999, "running", 1 << 40, None, 300),
            ("neg", -5, 10, "running", -1048577, None, 200),
            ("big", 9223372036854775807, 1, "done", 0, None, 100),
        ]
        self.insert(rows)
        r = self.tasks()
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        want = HEADER + "".join(row_line(*row[:6]) for row in rows)
        self.assertEqual(out, want)
        lines = out.splitlines()
        # Spelled out for the cases that matter most.
        self.assertEqual(lines[1], "a-3of10" + " " * 21 + "    3/10   30%    running        0MB  -")
        self.assertEqual(lines[2], "b-none" + " " * 22 + "    0/0     0%       done        1MB  mirror")
        self.assertEqual(lines[3], "任务一" + " " * 25 + "    1/4    25%        运行中        5MB  镜像")
        self.assertTrue(lines[4].startswith("x" * 40 + " 12345/99999 12%    running  1048576MB  -"))
        self.assertEqual(lines[5], "neg" + " " * 25 + "   -5/10  -50%    running       -1MB  -")
        # 100 times the chunk count does not fit in 64 bits; the exact percentage is printed.
        self.assertIn(" 9223372036854775807/1   922337203685477580700%       done ", lines[6])

    def test_limit(self):
        self.assertEqual(self.tasks().returncode, 0)
        self.insert([("old", 1, 2, "running", 0, None, 1), ("new", 2, 2, "done", 0, None, 2)])
        r = self.tasks("--limit", "1")
        self.assertEqual(r.stdout.decode(), HEADER + row_line("new", 2, 2, "done", 0, None))
        r = self.tasks("--limit", "0")
        self.assertEqual(r.stdout.decode(), EMPTY)
        r = self.tasks("--limit", "-1")
        self.assertEqual(len(r.stdout.decode().splitlines()), 3)

    def test_odd_column_types_print_defaults(self):
        self.assertEqual(self.tasks().returncode, 0)
        with self.db() as c:
            c.execute("INSERT INTO tasks VALUES ('odd', 'r', 'a', 'v', 'lots', 2.5, 1, x'00', NULL, x'01', 1, 1)")
        c.close()
        r = self.tasks()
        self.assertEqual(r.stdout.decode(), HEADER + row_line("odd", 1, 0, "", 0, None))

    def test_open_failure_stops_with_context(self):
        os.makedirs(self.path("state.db"))
        r = self.tasks()
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode()
        self.assertTrue(err.startswith("Error: 打开本地存储失败\n"), err)
        self.assertIn("打开本地库失败: unable to open database file", err)

    def test_query_failure_stops_with_its_text(self):
        self.assertEqual(self.tasks().returncode, 0)
        with self.db() as c:
            c.execute("ALTER TABLE tasks RENAME TO gone")
        c.close()
        r = self.tasks()
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(), "Error: list_tasks 失败: no such table: tasks\n")
