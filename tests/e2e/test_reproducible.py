"""The package can be rebuilt byte for byte: two clean builds of the last
commit, each in a folder of its own (their paths of different lengths),
minutes apart, under another umask and time zone, give the same .deb."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from tools import SOURCE


def members(deb):
    """The package's ar members with their sizes, to say where two differ."""
    listing = subprocess.run(["ar", "tv", deb], capture_output=True, text=True, check=True)
    return listing.stdout


class Reproducible(unittest.TestCase):
    def build(self, commit, folder_name, zone, umask):
        """A clean clone of `commit` built into its package: the package's
        name, bytes and ar listing."""
        folder = tempfile.mkdtemp(prefix="quillet-rebuild-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        tree = os.path.join(folder, folder_name)
        subprocess.run(["git", "clone", "-q", "--no-checkout", SOURCE, tree], check=True,
                       timeout=120)
        subprocess.run(["git", "-C", tree, "checkout", "-q", commit], check=True, timeout=120)
        env = {k: v for k, v in os.environ.items() if k not in ("SOURCE_DATE_EPOCH", "MAKEFLAGS",
                                                               "MFLAGS", "MAKELEVEL")}
        env["TZ"] = zone
        made = subprocess.run(["make", "-C", tree, "package"], env=env, capture_output=True,
                              text=True, timeout=1200, preexec_fn=lambda: os.umask(umask))
        self.assertEqual(made.returncode, 0, made.stdout[-3000:] + made.stderr[-3000:])
        debs = [f for f in os.listdir(os.path.join(tree, "build")) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(tree, "build", debs[0])
        with open(deb, "rb") as f:
            return debs[0], f.read(), members(deb)

    def test_two_clean_builds_give_the_same_package(self):
        if not os.path.isdir(os.path.join(SOURCE, ".git")):
            self.skipTest("the source is not a git clone: the package's time is its last commit's")
        # The commit is fixed first: a commit made meanwhile is no rebuild.
        commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
        first = self.build(commit, "a", "UTC", 0o022)
        second = self.build(commit, "second-build-folder", "Pacific/Kiritimati", 0o077)
        self.assertEqual(first[0], second[0], "file names")
        self.assertEqual(first[2], second[2], "ar members")
        self.assertEqual(hashlib.sha256(first[1]).hexdigest(),
                         hashlib.sha256(second[1]).hexdigest(), "the packages differ")


if __name__ == "__main__":
    unittest.main()
