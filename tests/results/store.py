#!/usr/bin/python3
"""The results store on both engines, read back by their own clients
(Python's sqlite3, psql), not by qdctl: runs recorded, listed, a recording
killed with SIGKILL, pushed twice, several programs and benches at once.
The PostgreSQL server is one the test starts itself (initdb and pg_ctl in a
temporary folder, as an unprivileged user when run as root) and stops.

Usage: store.py QDCTL
"""
import glob
import json
import os
import pwd
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

QDCTL = sys.argv[1] if __name__ == "__main__" else "qdctl"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """A private server on a Unix socket in `folder`."""

    def __init__(self, folder):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
        if not bins:
            raise RuntimeError("no PostgreSQL server installed (Debian's postgresql)")
        self.bin = bins[-1]
        self.folder = folder
        self.as_user = []
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        if os.geteuid() == 0:
            # The server refuses to run as root.
            self.user = "nobody"
            nobody = pwd.getpwnam("nobody")
            os.chown(folder, nobody.pw_uid, nobody.pw_gid)
            os.chmod(os.path.dirname(folder), 0o755)
            self.as_user = ["runuser", "-u", "nobody", "--"]
        self.data = os.path.join(folder, "data")
        self.port = free_port()
        self.run("initdb", "-D", self.data, "-A", "trust", "-U", self.user, "--no-sync")
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(folder, "log"), "-w", "-o",
                 "-k %s -p %d -c listen_addresses='' -c fsync=off" % (folder, self.port), "start")
        self.uri = "postgresql:///postgres?host=%s&port=%d&user=%s" % (folder, self.port, self.user)

    def run(self, tool, *args):
        subprocess.run(self.as_user + [os.path.join(self.bin, tool)] + list(args), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=self.folder)

    def sql(self, query):
        out = subprocess.run(["psql", "-At", "-h", self.folder, "-p", str(self.port), "-U",
                              self.user, "-d", "postgres", "-c", query],
                             check=True, capture_output=True, text=True).stdout
        return out.strip()

    def stop(self):
        self.run("pg_ctl", "-D", self.data, "-m", "immediate", "stop")


class Sqlite:
    def __init__(self, path):
        self.uri = path
        self.path = path

    def sql(self, query):
        with sqlite3.connect(self.path, timeout=30) as db:
            return "\n".join("|".join(str(v) for v in row) for row in db.execute(query))


def qdctl(env, *args, timeout=120):
    return subprocess.run([QDCTL] + list(args), env=env, capture_output=True, text=True,
                          timeout=timeout)


def count(store, table, run=None):
    where = " WHERE run = '%s'" % run if run else ""
    return int(store.sql("SELECT count(*) FROM %s%s" % (table, where)) or 0)


def cases(name, store, work):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
               QD_BOARD_STATE=os.path.join(work, name + ".state"), QD_RESULTS=store.uri)
    env.pop("QD_BOARD_FAULT", None)
    # Recorded, and listed.
    r = qdctl(env, "--json", "sweep", "--device", "QD1200", "--from", "0", "--to", "FFF", "-q",
              "--csv", os.path.join(work, name + ".csv"))
    check(r.returncode == 0, "%s: sweep ended %d: %s" % (name, r.returncode, r.stderr))
    run = json.loads(r.stdout).get("run", "")
    check(run and ("run %s: recorded" % run) in r.stderr, "%s: no run id said: %s" % (name, r.stderr))
    check(count(store, "readings", run) == 4096, "%s: %d readings of 4096" % (name, count(store, "readings", run)))
    listed = json.loads(qdctl(env, "--json", "runs", "list", "--kind", "sweep").stdout)["runs"]
    check([x["id"] for x in listed] == [run], "%s: runs list gives %s" % (name, listed))
    # Several programs recording into one store at once: none is refused.
    programs = [subprocess.Popen([QDCTL, "sweep", "--device", "QD1200", "--from", "0", "--to", "FFF",
                                  "-q", "--csv", os.path.join(work, "%s%d.csv" % (name, i))], env=dict(env, QD_BOARD_STATE=os.path.join(work, "%s%d.state" % (name, i))),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for i in range(4)]
    for p in programs:
        err = p.communicate(timeout=120)[1]
        check(p.returncode == 0 and "locked" not in err, "%s: a sweep beside others: %d %s" % (name, p.returncode, err))
    check(count(store, "runs") == 5, "%s: %d runs, not 5" % (name, count(store, "runs")))
    # Killed mid-run: what was committed is there, the run shows interrupted.
    csv = os.path.join(work, name + "-killed.csv")
    p = subprocess.Popen([QDCTL, "characterize", "--device", "QD1200", "--codes", "all", "--settle",
                          "2", "--samples", "1", "-q", "--no-preflight", "--csv", csv], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = time.monotonic()
    deadline = started + 60
    partial = lambda: [f for f in os.listdir(work) if f.startswith(name + "-killed.csv.partial-")]
    while time.monotonic() < deadline and count(store, "readings") < 5 * 4096 + 600:
        time.sleep(0.05)
    p.send_signal(signal.SIGKILL)
    p.wait()
    elapsed = time.monotonic() - started
    rows = 0
    for f in partial():
        with open(os.path.join(work, f)) as kept:
            rows = sum(1 for line in kept if line[:1].isalnum() and not line.startswith("code"))
    stored = count(store, "readings") - 5 * 4096
    rate = rows / elapsed if elapsed > 0 else 0
    print("%s: killed after %.1f s: %d rows measured, %d stored" % (name, elapsed, rows, stored))
    check(stored >= rows - rate * 1.0, "%s: %d readings stored of %d measured at %.0f codes/s: more "
          "than a second's lost" % (name, stored, rows, rate))
    if isinstance(store, Sqlite):
        check(store.sql("PRAGMA integrity_check") == "ok", "%s: integrity_check fails" % name)
    listed = json.loads(qdctl(env, "--json", "runs", "list", "--kind", "characterize").stdout)["runs"]
    check(listed and listed[0]["verdict"] == "INTERRUPTED", "%s: the killed run: %s" % (name, listed[:1]))
    return env


def push_cases(sqlite_env, pg, work):
    for attempt in (1, 2):
        r = qdctl(sqlite_env, "--json", "runs", "push", "--to", pg.uri)
        check(r.returncode == 0, "push %d: %s" % (attempt, r.stderr))
    runs = int(pg.sql("SELECT count(*) FROM runs"))
    ids = int(pg.sql("SELECT count(DISTINCT id) FROM runs"))
    check(runs == ids, "pushed twice: %d runs for %d ids" % (runs, ids))
    there = ids
    local = Sqlite(sqlite_env["QD_RESULTS"]).sql("SELECT id FROM runs ORDER BY id").split()
    for run in local:
        want = count(Sqlite(sqlite_env["QD_RESULTS"]), "readings", run)
        got = count(pg, "readings", run)
        check(want == got, "run %s: %d readings pushed twice of %d" % (run, got, want))
    # Three benches pushing to one server at once, two of them the same store.
    benches = []
    for i in range(2):
        path = os.path.join(work, "bench%d.sqlite" % i)
        env = dict(sqlite_env, QD_RESULTS=path, QD_BOARD_STATE=os.path.join(work, "bench%d.state" % i))
        for _ in range(3):
            qdctl(env, "sweep", "--device", "QD1200", "--from", "0", "--to", "3FF", "-q", "--csv",
                  os.path.join(work, "bench.csv"))
        benches += [env, env] if i == 0 else [env]
    pushes = [subprocess.Popen([QDCTL, "runs", "push", "--to", pg.uri], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
              for env in benches]
    for p in pushes:
        err = p.communicate(timeout=120)[1]
        check(p.returncode == 0, "a push beside others: %s" % err)
    ids = int(pg.sql("SELECT count(DISTINCT id) FROM runs"))
    runs = int(pg.sql("SELECT count(*) FROM runs"))
    check(runs == ids == there + 6,
          "three benches at once: %d runs, %d ids, %d expected" % (runs, ids, there + 6))
    check(int(pg.sql("SELECT count(*) FROM (SELECT run, seq FROM readings GROUP BY run, seq HAVING count(*) > 1) d")) == 0,
          "a reading pushed twice")


def store_that_cannot_be_written(work):
    """The measurement and its file are kept; the status and one line say
    the record is what was lost."""
    blocked = os.path.join(work, "not-a-folder")
    with open(blocked, "w") as f:
        f.write("a file where the store's folder should be\n")
    csv = os.path.join(work, "kept.csv")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
               QD_BOARD_STATE=os.path.join(work, "blocked.state"),
               QD_RESULTS=os.path.join(blocked, "results.sqlite"))
    r = qdctl(env, "sweep", "--device", "QD1200", "--from", "0", "--to", "FF", "-q", "--csv", csv)
    check(r.returncode == 8, "an unwritable store: status %d, not 8: %s" % (r.returncode, r.stderr))
    check(r.stderr.count("\n") == 1 and "not-a-folder" in r.stderr,
          "an unwritable store: not one line naming it: %r" % r.stderr)
    with open(csv) as f:
        check(sum(1 for _ in f) == 257, "an unwritable store cost the sweep's rows")


def outputs_naming_the_store(work):
    """An output that names the store or a file SQLite keeps beside it is
    refused before anything is written, and every run is still there."""
    for store, args in [
            ("a.sqlite", ["runs", "export", "RUN", "--csv", "a.sqlite"]),
            ("b.sqlite", ["sweep", "--device", "QD1200", "--from", "0", "--to", "F", "--csv", "b.sqlite-wal"]),
            ("c.sqlite", ["characterize", "--device", "QD1200", "--codes", "400", "--csv", "c.sqlite"]),
            ("d.sqlite", ["datasheet", "--csv", "d.sqlite-journal"]),
            ("e.pdf", ["runs", "report", "RUN", "--report", "e.pdf"])]:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
                   QD_BOARD_STATE=os.path.join(work, store + ".state"), QD_RESULTS=store)
        r = subprocess.run([QDCTL, "--json", "characterize", "--device", "QD1200", "--codes", "400",
                            "--samples", "1", "--settle", "0", "-q"],
                           env=env, cwd=work, capture_output=True, text=True, timeout=60)
        run = json.loads(r.stdout or "{}").get("run", "")
        r = subprocess.run([QDCTL] + [run if a == "RUN" else a for a in args], env=env, cwd=work,
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and "results store" in r.stderr,
              "%s: status %d, not 2 naming the store: %s" % (args, r.returncode, r.stderr))
        with sqlite3.connect(os.path.join(work, store)) as db:
            kept = [row[0] for row in db.execute("SELECT id FROM runs")]
        check(kept == [run], "%s: the store holds %s, not the run %s" % (args, kept, run))


def addresses_that_name_no_store(work):
    """A mistyped scheme is refused, not taken for a folder to record into."""
    folder = os.path.join(work, "addresses")
    os.mkdir(folder)
    for url in ["postgresq://lab@db/results", "mysql://lab@db/results"]:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
                   QD_BOARD_STATE=os.path.join(work, "addresses.state"))
        r = subprocess.run([QDCTL, "--results", url, "sweep", "--device", "QD1200", "--from", "0",
                            "--to", "F", "-q", "--csv", "s.csv"], env=env, cwd=folder,
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and url in r.stderr,
              "--results %s: status %d, not 2 naming it: %s" % (url, r.returncode, r.stderr))
        check(os.listdir(folder) == [], "--results %s made %s" % (url, os.listdir(folder)))


def secrets_are_not_kept(pg, work):
    """A store's password reaches neither the shared server's records nor
    the CSV's command line nor a message."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
               QD_BOARD_STATE=os.path.join(work, "secrets.state"))
    env.pop("QD_RESULTS", None)
    csv = os.path.join(work, "secrets.csv")
    r = qdctl(env, "--results", pg.uri + "&password=hush", "characterize", "--device", "QD1200",
              "--codes", "400", "--samples", "1", "--settle", "0", "-q", "--csv", csv)
    check(r.returncode == 0, "a store with a password: status %d: %s" % (r.returncode, r.stderr))
    kept = pg.sql("SELECT command_line FROM runs WHERE command_line LIKE '%secrets.csv%'")
    with open(csv) as f:
        command = [line for line in f if line.startswith("# command:")]
    for where, text in [("the server's command_line", kept), ("the CSV", "".join(command)),
                        ("the messages", r.stderr)]:
        check(text != "" or where == "the messages", "%s: nothing kept" % where)
        check("hush" not in text, "%s keeps the password: %s" % (where, text))
    r = qdctl(env, "--results", "postgresql://qd:hush@127.0.0.1:1/x", "runs", "list")
    check(r.returncode != 0 and "hush" not in r.stderr + r.stdout,
          "a failed connection prints the password: %s" % r.stderr)


def odd_rows(work):
    """A number column holding what is not one (written by another tool)
    is named, a line a run, with status 8; the other runs are still listed."""
    store = os.path.join(work, "odd.sqlite")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
               QD_BOARD_STATE=os.path.join(work, "odd.state"), QD_RESULTS=store)
    ids = []
    for unit in ["U1", "U2", "U3"]:
        r = qdctl(env, "--json", "characterize", "--device", "QD1200", "--codes", "400",
                  "--samples", "1", "--settle", "0", "-q", "--serial", unit)
        ids.append(json.loads(r.stdout).get("run", ""))
    odd = [("reference_v", "'abc'"), ("samples", "1e22"), ("pid", "'x'")]
    with sqlite3.connect(store) as db:
        for (column, value), run in zip(odd, ids):
            db.execute("UPDATE runs SET %s = %s WHERE id = ?" % (column, value), (run,))
    for args in [["runs", "list"], ["--json", "runs", "list"], ["datasheet"]]:
        r = qdctl(env, *args)
        check(r.returncode == 8, "%s on odd rows: status %d, not 8: %s" % (args, r.returncode, r.stderr))
        for (column, _), run in zip(odd, ids):
            said = [line for line in r.stderr.splitlines() if run in line]
            check(len(said) == 1 and column in said[0], "%s: %s's %s not said once: %s" % (args, run, column, r.stderr))
    listed = qdctl(env, "runs", "list").stdout
    check(all(run[:8] in listed for run in ids), "runs list on odd rows leaves runs out: %s" % listed)


def datasheet_units(work):
    """A unit is one unit however its serial was typed, a run without one is
    its board's unit, and one table is one converter's."""
    for name, runs, want in [
            ("serials", [("QD1200", "QD-7"), ("QD1200", "qd-7"), ("QD1200", "Qd-8")], ["qd-7", "qd-8"]),
            ("boards", [("QD1200", None), ("QD1200", None)], ["board "]),
            ("converters", [("QD1200", "A"), ("QD1600", "B")], "QD1200, QD1600")]:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
                   QD_BOARD_STATE=os.path.join(work, name + ".state"),
                   QD_RESULTS=os.path.join(work, name + ".sqlite"))
        for device, serial in runs:
            qdctl(env, "characterize", "--device", device, "--codes", "400", "--samples", "1",
                  "--settle", "0", "-q", *(["--serial", serial] if serial else []))
        r = qdctl(env, "--json", "datasheet")
        if isinstance(want, str):
            check(r.returncode == 2 and want in r.stderr and "--device" in r.stderr,
                  "%s: status %d, not 2 naming %s: %s" % (name, r.returncode, want, r.stderr))
            continue
        units = json.loads(r.stdout or "{}").get("serials", [])
        units = sorted(u.lower() for u in units)
        check(len(units) == len(want) and all(u.startswith(w) for u, w in zip(units, want)),
              "%s: the units are %s, not %s: %s" % (name, units, want, r.stderr))


def datasheet_counts_every_unit(work):
    """A lot of 8 with 3 CONDITIONAL units is a datasheet of 8 units whose
    least and largest are the lot's, signed, with the unit where each falls;
    a unit whose run did not end is named as left out; limits that differ
    across the units are said, not one unit's shown for all."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim", QD_BOARD_MODEL="lot",
               QD_BOARD_COUNT="8", QD_BOARD_STATE=os.path.join(work, "lot.state"),
               QD_RESULTS=os.path.join(work, "lot.sqlite"))
    plan = ["characterize", "--device", "QD1600", "--codes", "400", "--samples", "1",
            "--settle", "0", "-q"]
    offsets = {}
    for n in range(1, 9):
        r = qdctl(env, "--json", "--board", str(n), *plan, "--serial", "U%d" % n)
        offsets[n] = json.loads(r.stdout or "{}").get("figures", {}).get("offset_error_mv", {}).get("value")
    # A limit at a unit's own offset leaves its uncertainty straddling it.
    for n in (2, 5, 7):
        r = qdctl(env, "--json", "--board", str(n), *plan, "--serial", "u%d" % n,
                  "--limits", "offset=%r..5" % offsets[n])
        check(json.loads(r.stdout or "{}").get("verdict") == "CONDITIONAL",
              "U%d limited at its own offset is not CONDITIONAL: %s" % (n, r.stdout[:300]))
    qdctl(dict(env, QD_BOARD_FAULT="unplug-after=50"), "--board", "8", *plan, "--serial", "U9")
    r = qdctl(env, "--json", "datasheet")
    sheet = json.loads(r.stdout or "{}")
    check(r.returncode == 0 and sheet.get("units") == 8 and
          sheet.get("verdicts") == {"PASS": 5, "CONDITIONAL": 3},
          "8 units, 5 PASS and 3 CONDITIONAL: status %d, %s %s" % (
              r.returncode, {k: sheet.get(k) for k in ("units", "verdicts")}, r.stderr))
    check([u.get("unit") for u in sheet.get("left_out", [])] == ["U9"] and
          "status 4" in sheet.get("left_out", [{}])[0].get("why", ""),
          "U9, whose run ended without figures, is named as left out: %s" % sheet.get("left_out"))
    check("Limits" in sheet.get("conditions_differ", []) and
          sheet.get("figures", {}).get("offset_error_mv", {}).get("limits_differ") is True,
          "the lot's limits differ and the table says so: %s" % sheet.get("conditions"))
    with sqlite3.connect(env["QD_RESULTS"]) as db:
        stored = db.execute(
            "SELECT figures.name, figures.value, runs.dut_serial FROM figures JOIN runs ON "
            "runs.id = figures.run WHERE runs.id IN (%s) AND figures.value IS NOT NULL" %
            ",".join("?" * len(sheet.get("runs", []))), sheet.get("runs", [])).fetchall()
    for name in ("offset_error_mv", "gain_error_percent", "inl_best_fit_lsb_min",
                 "inl_best_fit_lsb_max", "inl_endpoint_lsb_min", "inl_endpoint_lsb_max"):
        values = [(v, unit) for n, v, unit in stored if n == name]
        mine = sheet.get("figures", {}).get(name, {})
        least, largest = min(values), max(values)
        # Units that tie may be named either way; the one named holds it.
        check(mine.get("units") == 8 and (mine.get("min"), mine.get("min_unit")) in values and
              (mine.get("max"), mine.get("max_unit")) in values and
              mine.get("min") == least[0] and mine.get("max") == largest[0],
              "%s: %s, not the lot's %s to %s" % (name, mine, least, largest))
    r = qdctl(env, "datasheet", "--verdict", "conditional", "--report",
              os.path.join(work, "lot.pdf"))
    check(r.returncode == 0 and r.stdout.startswith("QD1600 datasheet: 3 units: 3 CONDITIONAL; "
                                                    "5 of another verdict not asked for"),
          "--verdict chooses the units on purpose and says so: %s %s" % (r.stdout[:200], r.stderr))
    check(os.path.getsize(os.path.join(work, "lot.pdf")) > 0, "the lot's pages are written")


def control_characters(work):
    """A serial and a note holding ESC, BEL and a newline are kept as given,
    shown escaped on a terminal and a page, and their own CSV reads back."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
               QD_BOARD_STATE=os.path.join(work, "controls.state"),
               QD_RESULTS=os.path.join(work, "controls.sqlite"))
    serial, note = "X\x1b[31mRED", "line1\nline2\x07"
    csv = os.path.join(work, "controls.csv")
    qdctl(env, "characterize", "--device", "QD1600", "--codes", "400", "--samples", "1",
          "--settle", "0", "-q", "--serial", serial, "--note", note, "--csv", csv)
    with open(csv) as f:
        preamble = [line for line in f if line.startswith("#")]
    check(len(preamble) == len(set(l.split(":")[0] for l in preamble)) and
          not any(c in "".join(preamble) for c in "\x1b\x07"),
          "the CSV's '#' lines are whole and hold no control character: %r" % preamble)
    back = json.loads(qdctl(env, "--json", "characterize", "--from", csv, "--report",
                            os.path.join(work, "controls.html")).stdout or "{}")
    check(back.get("serial") == serial and back.get("note") == note,
          "the CSV reads back as typed: %r %r" % (back.get("serial"), back.get("note")))
    run = json.loads(qdctl(env, "--json", "runs", "list").stdout)["runs"][0]["id"]
    for args in (["runs", "show", run], ["runs", "list"], ["datasheet"]):
        out = subprocess.run([QDCTL] + args, env=env, capture_output=True, timeout=60)
        check(not any(c in out.stdout + out.stderr for c in (b"\x1b", b"\x07")),
              "%s prints a raw control character: %r" % (args, out.stdout[-300:]))
    with open(os.path.join(work, "controls.html"), "rb") as f:
        check(not any(b < 32 and b not in (9, 10, 13) for b in f.read()),
              "the report's page holds a control character")
    exported = os.path.join(work, "controls-export.csv")
    qdctl(env, "runs", "export", run, "--csv", exported)
    with open(exported) as f:
        again = [line for line in f if line.startswith("#")]
    # The on-board converter has no integration time: the store keeps none.
    mine = set(line for line in preamble if not line.startswith("# nplc:"))
    check(mine <= set(again), "runs export leaves out the run's own '#' lines: %s" %
          sorted(mine - set(again)))


def runs_arguments(work):
    """runs refuses what names nothing (status 2), and says each field once."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
               QD_BOARD_STATE=os.path.join(work, "controls.state"),
               QD_RESULTS=os.path.join(work, "controls.sqlite"))
    qdctl(env, "read")
    qdctl(env, "sweep", "--device", "QD1200", "--from", "0", "--to", "FFF", "--step", "10",
          "--csv", os.path.join(work, "sweep.csv"))
    runs = json.loads(qdctl(env, "--json", "runs", "list").stdout)["runs"]
    kinds = {r["kind"]: r["id"] for r in runs}
    for args, status in [(["runs", "show", "ffffffff"], 2), (["runs", "show", "zz"], 2),
                         (["runs", "export", "ffffffff", "--csv", "x.csv"], 2),
                         (["runs", "list", "--kind", "sweeps"], 2),
                         (["runs", "list", "--verdict", "maybe"], 2),
                         (["runs", "list", "--station", "ffff"], 2),
                         (["datasheet", "--runs", "ffffffff"], 2),
                         (["runs", "compare", kinds["characterize"], kinds["read"]], 2),
                         (["runs", "list", "--verdict", "pass", "--kind", "CHARACTERIZE"], 0)]:
        r = qdctl(env, *args)
        check(r.returncode == status, "%s: status %d, not %d: %s" % (args, r.returncode, status,
                                                                    r.stderr))
    # The run's own report: its board, the command that measured it, how long.
    page = os.path.join(work, "again.html")
    qdctl(env, "runs", "report", kinds["characterize"], "--report", page)
    with open(page) as f:
        html = f.read()
    for says in ("SIM0001", "qdctl characterize --device QD1600", "Duration"):
        check(says in html, "runs report's page lacks %r" % says)
    picture = os.path.join(work, "sweep.svg")
    r = qdctl(env, "runs", "report", kinds["sweep"], "--report", picture)
    check(r.returncode == 0 and os.path.exists(picture) and "SIM0001" in open(picture).read(),
          "a sweep's run draws its plot, naming its board: %s" % r.stderr)
    shown = qdctl(env, "runs", "show", kinds["characterize"]).stdout.splitlines()
    names = [line.split(":")[0] for line in shown if not line.startswith(" ")]
    check(len(names) == len(set(names)), "runs show repeats a field: %s" % names)


def base_env(work, name, **more):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QD_BOARD="sim",
               QD_BOARD_STATE=os.path.join(work, name + ".state"), **more)
    for key in ("QD_BOARD_FAULT", "QD_RESULTS_CONNECT_TIMEOUT", "QD_RESULTS_STATEMENT_TIMEOUT"):
        env.pop(key, None)
    return env


def planted_stores(work):
    """A store, or a file SQLite keeps beside it, that another user put in a
    sticky folder everyone may write is refused as a results file is (status
    8, one line naming it, nothing written through it); the user's own store
    there is made private and keeps working."""
    if os.geteuid() != 0:
        print("SKIP planted stores: only root can plant another user's files")
        return
    shared = os.path.join(work, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    victim = os.path.join(work, "victim.sqlite")
    with sqlite3.connect(victim) as db:
        db.execute("CREATE TABLE kept (x)")
    before = open(victim, "rb").read()

    def planted_file(path):
        with open(path, "w"):
            pass
        os.chmod(path, 0o666)
        os.chown(path, 65534, 65534)

    def planted_link(path):
        os.symlink(victim, path)
        os.lchown(path, 65534, 65534)

    for store, plant, named in [("link.sqlite", planted_link, "link.sqlite"),
                                ("file.sqlite", planted_file, "file.sqlite"),
                                ("wal.sqlite", lambda p: planted_file(p + "-wal"), "wal.sqlite-wal"),
                                ("journal.sqlite", lambda p: planted_file(p + "-journal"), "-journal")]:
        path = os.path.join(shared, store)
        plant(path)
        env = base_env(work, "planted", QD_RESULTS=path)
        for args in [["sweep", "--device", "QD1200", "--from", "0", "--to", "F", "-q", "--csv",
                      os.path.join(work, "planted.csv")], ["runs", "list"]]:
            r = qdctl(env, *args)
            lines = r.stderr.strip().splitlines()
            check(r.returncode == 8 and len(lines) == 1 and named in lines[0]
                  and "shared folder" in lines[0],
                  "%s, %s: status %d, not 8 in one line naming %s: %r"
                  % (store, args[0], r.returncode, named, r.stderr))
        planted = [os.path.join(shared, f) for f in os.listdir(shared) if f.startswith(store)]
        check(all(os.path.islink(f) or os.path.getsize(f) == 0 for f in planted),
              "%s: a planted file was written" % store)
    check(open(victim, "rb").read() == before, "the file a planted link leads to was written")
    own = os.path.join(shared, "mine", "results.sqlite")
    env = base_env(work, "own", QD_RESULTS=own)
    for attempt in (1, 2):
        r = qdctl(env, "program", "--device", "QD1200", "800")
        check(r.returncode == 0, "the user's own store, %d: status %d: %s" % (attempt, r.returncode, r.stderr))
    for path, want in [(own, 0o600), (os.path.dirname(own), 0o700)]:
        mode = os.stat(path).st_mode & 0o777
        check(mode == want, "%s: mode %04o, not %04o" % (path, mode, want))


def readers_make_nothing(work):
    """A command that only reads never makes a store, reads one it may not
    write, and waits behind no writer."""
    missing = os.path.join(work, "nothing-here", "results.sqlite")
    env = base_env(work, "readers", QD_RESULTS=missing)
    for args in [["runs", "list"], ["runs", "show", "0b6e"], ["runs", "export", "0b6e", "--csv",
                 os.path.join(work, "r.csv")], ["runs", "report", "0b6e", "--report",
                 os.path.join(work, "r.pdf")], ["runs", "compare", "0b6e", "41c2"],
                 ["runs", "push", "--to", os.path.join(work, "to.sqlite")], ["datasheet"]]:
        r = qdctl(env, *args)
        check(r.returncode == 2 and "no results store at " + missing in r.stderr,
              "%s on no store: status %d, not 2 saying so: %s" % (args[:2], r.returncode, r.stderr))
        check(not os.path.exists(os.path.dirname(missing)), "%s made %s" % (args[:2], missing))
    # Another user's store in a folder only they may write, read by nobody.
    folder = os.path.join(work, "theirs")
    os.mkdir(folder)
    store = os.path.join(folder, "results.sqlite")
    env = base_env(work, "readers", QD_RESULTS=store)
    r = qdctl(env, "--json", "program", "--device", "QD1200", "800")
    run = json.loads(r.stdout or "{}").get("run", "?")
    os.chmod(store, 0o644)
    os.chmod(folder, 0o555)
    as_other = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []
    before = sorted(os.listdir(folder))
    r = subprocess.run(as_other + [QDCTL, "runs", "list"], env=env, capture_output=True,
                       text=True, timeout=60)
    check(r.returncode == 0 and run[:8] in r.stdout,
          "a read-only store: status %d, %s not listed: %s" % (r.returncode, run, r.stderr))
    check(sorted(os.listdir(folder)) == before, "reading a store made %s" % os.listdir(folder))
    os.chmod(folder, 0o755)
    # A writer in the middle of a transaction: the reader does not wait for it.
    writer = sqlite3.connect(store, timeout=1)
    writer.execute("BEGIN IMMEDIATE")
    try:
        r = qdctl(env, "runs", "list", timeout=30)
        check(r.returncode == 0 and run[:8] in r.stdout,
              "beside a writer: status %d: %s" % (r.returncode, r.stderr))
    except subprocess.TimeoutExpired:
        check(False, "runs list waited behind a writer")
    finally:
        writer.rollback()
        writer.close()


class SilentServer:
    """Takes TCP connections and never says a word."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.uri = "postgresql://qd@127.0.0.1:%d/results" % self.socket.getsockname()[1]
        self.held = []

    def accept(self, timeout):
        self.socket.settimeout(timeout)
        connection, _ = self.socket.accept()
        self.held.append(connection)

    def close(self):
        for c in self.held + [self.socket]:
            c.close()


def server_that_never_answers(work):
    """A server that takes the connection and never answers costs a bounded
    wait: the measurement is kept and the command ends with status 8, at the
    connect bound or at a stop signal; the board is not held meanwhile."""
    server = SilentServer()
    servers = [server]
    local = os.path.join(work, "silent.sqlite")
    csv = os.path.join(work, "silent.csv")
    sweep = ["sweep", "--device", "QD1200", "--from", "0", "--to", "FF", "-q", "--csv", csv]
    try:
        for name, args, results in [("program", ["program", "--device", "QD1200", "800"], server.uri),
                                    ("sweep", sweep, server.uri),
                                    ("push", ["runs", "push", "--to", server.uri], local)]:
            env = dict(base_env(work, "silent", QD_RESULTS=results), QD_RESULTS_CONNECT_TIMEOUT="1")
            if name == "push":
                qdctl(dict(env, QD_RESULTS=local), "program", "--device", "QD1200", "800")
            r = qdctl(env, *args, timeout=60)
            check(r.returncode == 8 and "no answer within 1 s" in r.stderr,
                  "%s: status %d, not 8 at the connect bound: %s" % (name, r.returncode, r.stderr))
        with open(csv) as f:
            check(sum(1 for _ in f) == 257, "the sweep's rows were not kept")
        os.remove(csv)
        for sig, name in [(signal.SIGINT, "sweep"), (signal.SIGTERM, "push")]:
            # A server of its own: none of the connections given up above
            # waits to be taken for this one.
            server = SilentServer()
            servers.append(server)
            args = sweep if name == "sweep" else ["runs", "push", "--to", server.uri]
            results = server.uri if name == "sweep" else local
            env = dict(base_env(work, "silent", QD_RESULTS=results), QD_RESULTS_CONNECT_TIMEOUT="600")
            p = subprocess.Popen([QDCTL] + args, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            server.accept(60)
            if name == "sweep":
                # The store waited for, the board is free for another command.
                r = qdctl(dict(env, QD_RESULTS="none"), "program", "--device", "QD1200", "800")
                check(r.returncode == 0, "the board held while the store is waited for: %d %s"
                      % (r.returncode, r.stderr))
            p.send_signal(sig)
            out, err = p.communicate(timeout=60)
            check(p.returncode == 8 and "stop signal" in err,
                  "%s by %s: status %d, not 8: %s" % (args[0], sig.name, p.returncode, err))
        with open(csv) as f:
            check(sum(1 for _ in f) == 257, "a sweep whose store wait a signal ended lost its rows")
    finally:
        for s in servers:
            s.close()


def push_while_recording(pg, work):
    """A run still measuring is not pushed half-made; once it ends, the next
    push makes the server's copy the bench's, also of one pushed half-made
    before."""
    store = Sqlite(os.path.join(work, "measuring.sqlite"))
    env = base_env(work, "measuring", QD_RESULTS=store.path)
    p = subprocess.Popen([QDCTL, "--json", "characterize", "--device", "QD1200", "--codes", "all",
                          "--settle", "2", "--samples", "1", "-q", "--no-preflight", "--csv",
                          os.path.join(work, "measuring.csv")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    def measured():
        try:
            return count(store, "readings")
        except sqlite3.OperationalError:  # not made yet
            return 0
    while time.monotonic() < deadline and measured() < 100:
        time.sleep(0.05)
    run = store.sql("SELECT id FROM runs")
    as_held = lambda s: s.sql("SELECT coalesce(ended, ''), coalesce(verdict, ''), "
                              "(SELECT count(*) FROM readings WHERE run = '%s'), "
                              "(SELECT count(*) FROM figures WHERE run = '%s') FROM runs "
                              "WHERE id = '%s'" % (run, run, run))
    r = qdctl(env, "--json", "runs", "push", "--to", pg.uri)
    pushed = json.loads(r.stdout or "{}")
    check(pushed.get("still_recording") == [run] and as_held(pg) == "",
          "a run still measuring: %s, the server holds %r" % (pushed, as_held(pg)))
    p.send_signal(signal.SIGINT)
    p.communicate(timeout=60)
    for when, before in [("after its end", None),
                         ("over a half-made copy", "UPDATE runs SET ended = NULL, verdict = NULL "
                          "WHERE id = '%s'; DELETE FROM readings WHERE run = '%s' AND seq >= 50; "
                          "DELETE FROM figures WHERE run = '%s'" % (run, run, run))]:
        if before:
            pg.sql(before)
        r = qdctl(env, "runs", "push", "--to", pg.uri)
        check(r.returncode == 0 and as_held(pg) == as_held(store),
              "pushed %s: the server holds %r, the bench %r: %s" % (when, as_held(pg), as_held(store), r.stdout + r.stderr))


def main():
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        store_that_cannot_be_written(work)
        outputs_naming_the_store(work)
        addresses_that_name_no_store(work)
        planted_stores(work)
        readers_make_nothing(work)
        server_that_never_answers(work)
        odd_rows(work)
        datasheet_units(work)
        datasheet_counts_every_unit(work)
        control_characters(work)
        runs_arguments(work)
        sqlite_env = cases("sqlite", Sqlite(os.path.join(work, "results.sqlite")), work)
        server = os.path.join(work, "pg")
        os.mkdir(server)
        try:
            pg = Postgres(server)
        except (RuntimeError, subprocess.CalledProcessError) as e:
            failures.append("PostgreSQL could not be started: %s" % getattr(e, "stderr", e))
            pg = None
        if pg:
            try:
                cases("postgresql", pg, work)
                push_cases(sqlite_env, pg, work)
                push_while_recording(pg, work)
                secrets_are_not_kept(pg, work)
            finally:
                pg.stop()

    print("%d faults" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
