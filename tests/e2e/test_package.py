"""The Debian package, unpacked into a temporary folder (never installed on
the machine): what it holds, what Debian's checkers say of it, and the
program in it run in a private X server."""
import gzip
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from tools import DEB, SOURCE
from xsession import Desktop

ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
METAINFO = "usr/share/metainfo/invalid.quillet.quillet.metainfo.xml"
DESKTOP_ENTRY = "usr/share/applications/quillet.desktop"

# What the package must hold and say. Depends follows from what the binary
# links (dpkg-shlibdeps): when a library comes or goes, change it here.
EXPECTED = {
    "files": ["usr/bin/quillet_cli", DESKTOP_ENTRY, METAINFO,
              "usr/share/man/man1/quillet_cli.1.gz", "usr/share/doc/quillet/copyright",
              "usr/share/doc/quillet/changelog.gz"]
             + [f"usr/share/icons/hicolor/{s}x{s}/apps/quillet.png" for s in ICON_SIZES],
    "depends": ["libc6", "libglfw3", "libnettle8", "libsecp256k1-1", "libstdc++6"],
    "wm_class": ("quillet_cli", "quillet"),  # instance, class
    "window_icon_sizes": [16, 32, 48, 64, 128],
}


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


def control_field(name):
    return subprocess.run(["dpkg-deb", "-f", DEB, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


def argb_pixels(path):
    """The PNG's pixels as _NET_WM_ICON carries them: one 0xAARRGGBB a pixel."""
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True,
                         check=True).stdout
    return [a << 24 | r << 16 | g << 8 | b for r, g, b, a in struct.iter_unpack("4B", raw)]


def desktop_key(text, key):
    found = re.search(rf"^{key}=(.*)$", text, re.MULTILINE)
    return found.group(1) if found else None


class Package(Desktop):
    def setUp(self):
        if not os.path.exists(DEB):
            self.fail(f"{DEB} is missing: build it with `make package`")
        self.root = tempfile.mkdtemp(prefix="quillet-deb-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", DEB, self.root], check=True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_contents_and_dependencies(self):
        for relative in EXPECTED["files"]:
            self.assertTrue(os.path.isfile(self.path(relative)), relative)
        for size in ICON_SIZES:
            icon = self.path(f"usr/share/icons/hicolor/{size}x{size}/apps/quillet.png")
            self.assertEqual(png_size(icon), (size, size))
        subprocess.run(["desktop-file-validate", self.path(DESKTOP_ENTRY)], check=True)
        with open(self.path(DESKTOP_ENTRY)) as f:
            entry = f.read()
        self.assertEqual(desktop_key(entry, "Name"), "Generate QZR Account Key")
        self.assertEqual(desktop_key(entry, "Categories"), "Utility;")
        self.assertTrue(desktop_key(entry, "Keywords"))
        depends = control_field("Depends")
        for library in EXPECTED["depends"]:
            self.assertRegex(depends, rf"(^|, ){re.escape(library)}( |,|$)")
        self.assertNotIn("libssl", depends, "the digests come from Nettle, not libcrypto")
        self.assertNotRegex(depends, r"(^|, )(libopengl|libgl1|libglx|libegl)",
                            "the window is drawn on the CPU")

    def test_lintian_reports_no_error_or_warning(self):
        # Lintian leaves its caches (mldbm-elf-*) in the temporary folder:
        # it gets one of its own, which goes with the test.
        scratch = tempfile.mkdtemp(prefix="quillet-lintian-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        result = subprocess.run(["lintian", "--fail-on", "error,warning", DEB],
                                env={**os.environ, "TMPDIR": scratch}, capture_output=True,
                                text=True, timeout=240)
        complaints = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((result.returncode, complaints), (0, []), result.stdout + result.stderr)

    def test_metainfo_validates_and_names_the_desktop_entry(self):
        result = subprocess.run(["appstreamcli", "validate", "--no-net", self.path(METAINFO)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ElementTree.parse(self.path(METAINFO)).getroot()
        self.assertEqual(component.find("launchable").text, os.path.basename(DESKTOP_ENTRY))
        self.assertEqual(component.find("provides/binary").text, "quillet_cli")

    def test_every_version_follows_the_project_version(self):
        version = project_version()
        with gzip.open(self.path("usr/share/doc/quillet/changelog.gz"), "rt") as f:
            changelog = f.readline()
        with gzip.open(self.path("usr/share/man/man1/quillet_cli.1.gz"), "rt") as f:
            manual = f.readline()
        release = ElementTree.parse(self.path(METAINFO)).getroot().find("releases/release")
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        self.assertEqual(control_field("Version"), version)
        self.assertEqual(os.path.basename(DEB), f"quillet_{version}_{arch}.deb")
        self.assertTrue(changelog.startswith(f"quillet ({version}) "), changelog)
        self.assertIn(f'"quillet {version}"', manual)
        self.assertEqual(release.get("version"), version)

    def test_the_program_is_built_hardened(self):
        program = self.path("usr/bin/quillet_cli")

        def readelf(*options):
            return subprocess.run(["readelf", "-W", *options, program], capture_output=True,
                                  text=True, check=True).stdout

        self.assertRegex(readelf("-h"), r"Type:\s+DYN", "not position-independent")
        self.assertIn("GNU_RELRO", readelf("-l"), "no RELRO")
        self.assertRegex(readelf("-d"), r"\(FLAGS_1\).*\bNOW\b", "lazy binding")
        symbols = readelf("--dyn-syms")
        self.assertIn("__stack_chk_fail", symbols, "no stack protector")
        self.assertRegex(symbols, r"__\w+_chk@", "no fortified calls")

    def test_the_unpacked_program_makes_and_copies_a_pair(self):
        x = self.session()
        app = self.launch(x, [self.path("usr/bin/quillet_cli")])
        win = app.window()
        x.wait_focus(win)
        x.key_to_dialog(win, "Return")  # create
        x.key(win, "Return")  # copy the private key
        private = x.wait_until(lambda: (c := x.clipboard()) and len(c) == 51 and c,
                               what="a private key on the clipboard")
        self.assertTrue(private.startswith("5"))
        self.assertEqual(app.close(win), (0, [], b""))

    def test_the_window_matches_its_desktop_entry_and_carries_the_icon(self):
        with open(self.path(DESKTOP_ENTRY)) as f:
            startup_class = desktop_key(f.read(), "StartupWMClass")
        x = self.session()
        win = self.launch(x, [self.path("usr/bin/quillet_cli")]).window()
        wm_class = x.run("xprop", "-id", win, "-notype", "WM_CLASS").stdout
        icon = x.run("xprop", "-id", win, "-notype", "-f", "_NET_WM_ICON", "32c",
                     "_NET_WM_ICON").stdout
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class), list(EXPECTED["wm_class"]))
        self.assertEqual(startup_class, EXPECTED["wm_class"][1])

        # _NET_WM_ICON: width, height and width * height pixels, image after image.
        values = [int(v) for v in icon.split("=", 1)[1].split(",")]
        images = {}
        while values:
            width, height = values[0], values[1]
            images[width] = (height, values[2:2 + width * height])
            values = values[2 + width * height:]
        self.assertEqual(sorted(images), EXPECTED["window_icon_sizes"])
        for size, (height, pixels) in images.items():
            self.assertEqual(height, size)
            drawn = self.path(f"usr/share/icons/hicolor/{size}x{size}/apps/quillet.png")
            self.assertEqual(pixels, argb_pixels(drawn), f"the {size} px window icon")


if __name__ == "__main__":
    unittest.main()
