"""Installing quaylock: the systemd unit and the environment file as the
install rules put them, and the Debian package CPack makes.

Everything is made from the CMake build directory that QUAYLOCK_BIN belongs
to, so no second (release) build is needed. Installing the package runs only
as root, only on a machine without quaylock installed, and purges it again.
"""
import fcntl
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BIN = os.path.abspath(os.environ.get("QUAYLOCK_BIN", "build/asan/quaylock"))
BUILD_DIR = os.path.dirname(BIN)
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNIT = "lib/systemd/system/quaylock.service"
# Exposure score (0 to 10, times ten) of the unit's sandbox by
# `systemd-analyze security`; a weaker sandbox scores higher.
MAX_EXPOSURE = 20


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def binary_version():
    """The version the binary reports, without the git description."""
    out = run([BIN, "--version"]).stdout
    m = re.match(r"quaylock (\S+)", out)
    assert m, f"unexpected --version output: {out!r}"
    return m.group(1)


def unit_value(text, key):
    values = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]
    assert len(values) == 1, f"{key} set {len(values)} times"
    return values[0]


@unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
class Unit(unittest.TestCase):
    """The unit installed under a scratch prefix: ExecStart names the binary
    there, so systemd-analyze can check it without root and without
    touching the machine (the environment file, under /etc, is left out)."""

    def test_verify_and_sandbox_for_each_prefix(self):
        for sub in ("usr", "opt/quaylock"):
            with self.subTest(prefix=sub), tempfile.TemporaryDirectory(prefix="quaylock-unit-") as tmp:
                prefix = os.path.join(tmp, sub)
                r = run(["cmake", "--install", BUILD_DIR, "--prefix", prefix,
                         "--component", "Unspecified"])
                self.assertEqual(r.returncode, 0, r.stderr)
                unit_path = os.path.join(prefix, UNIT)
                with open(unit_path) as f:
                    unit = f.read()
                self.assertEqual(unit_value(unit, "ExecStart"), os.path.join(prefix, "bin/quaylock"))
                self.assertTrue(os.access(os.path.join(prefix, "bin/quaylock"), os.X_OK))
                self.assertFalse(os.path.exists(os.path.join(tmp, "etc")))

                # Unknown or misspelt directives are only warnings: any
                # output at all fails.
                r = run(["systemd-analyze", "verify", unit_path])
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

                r = run(["systemd-analyze", "security", "--offline=yes",
                         f"--threshold={MAX_EXPOSURE}", unit_path])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class EnvironmentFile(unittest.TestCase):
    """/etc/default/quaylock as `make install` puts it under DESTDIR."""

    def install(self, destdir):
        r = run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr", "--component", "config"],
                env=dict(os.environ, DESTDIR=destdir))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_every_setting_shown_and_only_data_dir_set(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        table = readme[readme.index("| Variable |"):]
        table = table[:table.index("\n\n")]
        names = re.findall(r"`([A-Z][A-Z_]+)`", "\n".join(
            line.split("|")[1] for line in table.splitlines()[2:]))
        self.assertIn("PORT", names)
        with tempfile.TemporaryDirectory(prefix="quaylock-etc-") as destdir:
            self.install(destdir)
            with open(os.path.join(destdir, "etc/default/quaylock")) as f:
                lines = f.read().splitlines()
        settings = [line for line in lines if line and not line.startswith("# ")]
        self.assertEqual([line for line in settings if not line.startswith("#")],
                         ["DATA_DIR=/var/lib/quaylock"])
        shown = {line.lstrip("#").split("=", 1)[0] for line in settings}
        for name in names:
            with self.subTest(name=name):
                self.assertIn(name, shown)

    def test_private_and_an_edited_one_kept(self):
        with tempfile.TemporaryDirectory(prefix="quaylock-etc-") as destdir:
            path = os.path.join(destdir, "etc/default/quaylock")
            self.install(destdir)
            # May hold the console password.
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, "a") as f:
                f.write("PLUGIN_PASSWORD=kept\n")
            self.install(destdir)
            with open(path) as f:
                self.assertIn("PLUGIN_PASSWORD=kept\n", f.read())


@unittest.skipIf(shutil.which("cpack") is None or shutil.which("dpkg-deb") is None,
                 "cpack or dpkg-deb is not installed")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="quaylock-deb-")
        r = run(["cpack", "-G", "DEB", "-B", cls.out], cwd=BUILD_DIR)
        if r.returncode != 0:
            shutil.rmtree(cls.out)
            raise AssertionError(f"cpack failed:\n{r.stdout}\n{r.stderr}")
        debs = [n for n in os.listdir(cls.out) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.out, debs[0])
        ddebs = [n for n in os.listdir(cls.out) if n.endswith(".ddeb")]
        assert len(ddebs) == 1, ddebs
        cls.ddeb = os.path.join(cls.out, ddebs[0])
        cls.version = binary_version()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out)

    def dpkg_deb(self, option, *args, deb=None):
        r = run(["dpkg-deb", option, deb or self.deb, *args])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_contents_and_modes(self):
        listed = {}
        for line in self.dpkg_deb("--contents").splitlines():
            fields = line.split()
            listed[fields[5]] = (fields[0], fields[1])
        cases = [
            ("./usr/bin/quaylock", "-rwxr-xr-x"),
            ("./usr/lib/systemd/system/quaylock.service", "-rw-r--r--"),
            # May hold the console password.
            ("./etc/default/quaylock", "-rw-------"),
            ("./usr/share/doc/quaylock/LICENSE", "-rw-r--r--"),
            ("./usr/share/doc/quaylock/copyright", "-rw-r--r--"),
        ]
        for path, mode in cases:
            with self.subTest(path=path):
                self.assertIn(path, listed)
                self.assertEqual(listed[path], (mode, "root/root"))

    def test_control_fields(self):
        def field(name):
            return self.dpkg_deb("-f", name).strip()

        self.assertEqual(field("Package"), "quaylock")
        self.assertEqual(field("Version"), self.version)
        self.assertEqual(field("Section"), "net")
        self.assertEqual(field("Maintainer"), "quaylock developers <quaylock@localhost>")
        depends = {d.strip().split(" ")[0] for d in field("Depends").split(",")}
        # adduser for postinst; the rest worked out from the binary.
        for name in ("adduser", "libc6", "libcurl4", "libmaxminddb0", "libssl3"):
            with self.subTest(depends=name):
                self.assertIn(name, depends)

    def test_binary_stripped_and_its_symbols_in_the_dbgsym_package(self):
        with tempfile.TemporaryDirectory(prefix="quaylock-x-") as tmp:
            self.dpkg_deb("-x", tmp)
            binary = os.path.join(tmp, "usr/bin/quaylock")
            self.assertRegex(run(["file", "-b", binary]).stdout, r"^ELF .*, stripped$")
            sections = run(["readelf", "-SW", binary]).stdout
            self.assertNotIn(".debug_info", sections)
            self.assertNotIn(".symtab", sections)
            self.assertIn(".gnu_debuglink", sections)
            notes = run(["readelf", "-n", binary]).stdout
            m = re.search(r"Build ID: ([0-9a-f]{2})([0-9a-f]+)", notes)
            self.assertIsNotNone(m, "the binary has no build ID")
            debug_file = f"usr/lib/debug/.build-id/{m.group(1)}/{m.group(2)}.debug"

            self.dpkg_deb("-x", tmp, deb=self.ddeb)
            sections = run(["readelf", "-SW", os.path.join(tmp, debug_file)]).stdout
            for section in (".debug_info", ".symtab"):
                with self.subTest(section=section):
                    self.assertIn(section, sections)
        fields = self.dpkg_deb("-f", "Package", "Depends", "Build-Ids", deb=self.ddeb)
        self.assertEqual(fields.splitlines(), [
            "Package: quaylock-dbgsym", f"Depends: quaylock (= {self.version})",
            f"Build-Ids: {m.group(1)}{m.group(2)}"])

    def test_copyright_is_machine_readable_and_holds_both_licences(self):
        with tempfile.TemporaryDirectory(prefix="quaylock-x-") as tmp:
            self.dpkg_deb("-x", tmp)
            with open(os.path.join(tmp, "usr/share/doc/quaylock/copyright")) as f:
                text = f.read()
        paragraphs = [deb822(p) for p in text.strip("\n").split("\n\n")]
        self.assertEqual(paragraphs[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [p for p in paragraphs if "Files" in p]
        self.assertEqual(files[0]["Files"], "*")  # the rest are exceptions to it
        for p in files:
            with self.subTest(files=p["Files"]):
                self.assertTrue(p["Copyright"])
        self.assertEqual({p["Files"]: p["License"] for p in files},
                         {"*": "Expat", "src/web/assets/dm-sans-*": "OFL-1.1"})
        texts = {p["License"]: p["License:text"] for p in paragraphs
                 if "License" in p and "Files" not in p}
        with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
            project = f.read().splitlines()
        with open(os.path.join(SOURCE_DIR, "src/web/assets/dm-sans-OFL.txt")) as f:
            font = f.read().splitlines()
        # The texts as they stand, below the copyright lines (which the
        # Files paragraphs hold).
        self.assertEqual(texts, {"Expat": "\n".join(project[3:]).strip(),
                                 "OFL-1.1": "\n".join(font[1:]).strip()})
        self.assertEqual(files[0]["Copyright"], project[2].removeprefix("Copyright (c) "))

    def test_conffile_and_maintainer_scripts(self):
        self.assertEqual(self.dpkg_deb("-I", "conffiles").split(), ["/etc/default/quaylock"])
        info = self.dpkg_deb("-I")
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                # dpkg-deb marks an executable member with '*'.
                self.assertRegex(info, rf"lines\s+\*\s+{script}\s+#!/bin/sh")
                r = run(["sh", "-n", "-c", self.dpkg_deb("-I", script)])
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_packaged_unit_names_packaged_binary(self):
        with tempfile.TemporaryDirectory(prefix="quaylock-x-") as tmp:
            self.dpkg_deb("-x", tmp)
            with open(os.path.join(tmp, "usr", UNIT)) as f:
                unit = f.read()
            self.assertEqual(unit_value(unit, "ExecStart"), "/usr/bin/quaylock")
            self.assertTrue(os.path.isfile(os.path.join(tmp, "usr/bin/quaylock")))
            self.assertEqual(unit_value(unit, "EnvironmentFile"), "-/etc/default/quaylock")
            self.assertTrue(os.path.isfile(os.path.join(tmp, "etc/default/quaylock")))

    def test_install_and_purge(self):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root; not root, so only its contents "
                          "were checked")
        # Two test runs on one machine take turns.
        with open("/run/lock/quaylock-package-test.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self._install_and_purge()

    def _install_and_purge(self):
        status = run(["dpkg-query", "-W", "-f=${Status}", "quaylock"])
        if status.returncode == 0 and not status.stdout.endswith(" not-installed"):
            self.skipTest(f"the quaylock package is here ({status.stdout}); not touching it")
        for present in ("/usr/bin/quaylock", "/var/lib/quaylock", "/etc/default/quaylock"):
            if os.path.lexists(present):
                self.skipTest(f"{present} exists; not touching an installed quaylock")
        user_existed = exists(pwd.getpwnam, "quaylock")
        group_existed = exists(grp.getgrnam, "quaylock")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            r = run(["dpkg", "-i", self.deb], env=env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            user = pwd.getpwnam("quaylock")
            self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "quaylock")
            self.assertEqual(user.pw_dir, "/var/lib/quaylock")
            self.assertLess(user.pw_uid, 1000, "not a system user")
            st = os.stat("/var/lib/quaylock")
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                             (0o700, user.pw_uid, user.pw_gid))
            self.assertEqual(stat.S_IMODE(os.stat("/etc/default/quaylock").st_mode), 0o600)
            r = run(["/usr/bin/quaylock", "--version"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(f"quaylock {self.version}"), r.stdout)

            # The operator's edit of the environment file survives the
            # package being installed again, and so do the data.
            with open("/etc/default/quaylock", "a") as f:
                f.write("PORT=7301\n")
            with open("/var/lib/quaylock/keep", "w") as f:
                f.write("{}")
            r = run(["dpkg", "-i", self.deb], env=env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open("/etc/default/quaylock") as f:
                self.assertIn("PORT=7301\n", f.read())
            self.assertTrue(os.path.exists("/var/lib/quaylock/keep"))
        finally:
            purge = run(["dpkg", "--purge", "quaylock"], env=env)
            # The package keeps the user, as Debian packages do; the test
            # leaves the machine as it found it.
            if not user_existed and exists(pwd.getpwnam, "quaylock"):
                run(["userdel", "quaylock"], check=True)
            if not group_existed and exists(grp.getgrnam, "quaylock"):
                run(["groupdel", "quaylock"], check=True)
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        for gone in ("/usr/bin/quaylock", "/usr/lib/systemd/system/quaylock.service",
                     "/etc/default/quaylock", "/var/lib/quaylock"):
            with self.subTest(gone=gone):
                self.assertFalse(os.path.lexists(gone))


def deb822(paragraph):
    """The fields of one paragraph; a field's lines after its first, with
    " ." for an empty line, are its text, under "<name>:text"."""
    fields, name = {}, None
    for line in paragraph.splitlines():
        if line.startswith(" "):
            body = "" if line == " ." else line[1:]
            key = name + ":text"
            fields[key] = fields[key] + "\n" + body if key in fields else body
        else:
            name, value = line.split(":", 1)
            assert name not in fields, f"{name} twice"
            fields[name] = value.strip()
    return fields


def exists(lookup, name):
    try:
        lookup(name)
        return True
    except KeyError:
        return False


if __name__ == "__main__":
    unittest.main()
