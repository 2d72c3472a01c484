"""The Debian package, unpacked into a temporary folder (never installed on
the machine), and the program in it run in a private X server."""
import os
import subprocess
import tempfile
import unittest

from xsession import XSession

DEB = os.environ.get("QUILLET_DEB", "build/quillet_1.0_amd64.deb")


class Package(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(DEB):
            self.fail(f"{DEB} is missing: build it with `make package`")
        self.root = tempfile.mkdtemp(prefix="quillet-deb-")
        subprocess.run(["dpkg-deb", "-x", DEB, self.root], check=True)

    def test_contents_and_dependencies(self):
        for path in ["usr/bin/quillet_cli", "usr/share/applications/quillet.desktop",
                     "usr/share/icons/hicolor/256x256/apps/quillet.png"]:
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        entry = os.path.join(self.root, "usr/share/applications/quillet.desktop")
        subprocess.run(["desktop-file-validate", entry], check=True)
        with open(entry) as f:
            text = f.read()
        self.assertIn("Name=Generate QZR Account Key\n", text)
        self.assertIn("Categories=Utility;\n", text)
        depends = subprocess.run(["dpkg-deb", "-f", DEB, "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        for library in ["libglfw3", "libsecp256k1-1", "libssl3", "libstdc++6"]:
            self.assertIn(library, depends)

    def test_the_unpacked_program_makes_and_copies_a_pair(self):
        with XSession() as x:
            app = subprocess.Popen([os.path.join(self.root, "usr/bin/quillet_cli")], env=x.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                win = x.window(app=app)
                x.wait_focus(win)
                x.key_to_dialog(win, "Return")  # create
                x.key(win, "Return")  # copy the private key
                private = x.wait_until(lambda: (c := x.clipboard()) and len(c) == 51 and c,
                                       what="a private key on the clipboard")
                self.assertTrue(private.startswith("5"))
                x.close_window(win)
                out, err = app.communicate(timeout=10)
                self.assertEqual((app.returncode, out, err), (0, b"", b""))
            finally:
                if app.poll() is None:
                    app.kill()
                    app.wait()


if __name__ == "__main__":
    unittest.main()
