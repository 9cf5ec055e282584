"""`pip install ./clients/python` gives an importable package that needs
nothing beyond the standard library (built offline: no index, no build
isolation, so only what is installed here is used)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "clients", "python")


class Package(unittest.TestCase):
    def test_pip_installs_it_with_no_dependencies(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A copy: the build leaves its files beside the sources.
            src = os.path.join(tmp, "src")
            shutil.copytree(SOURCE, src, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
            target = os.path.join(tmp, "site")
            out = subprocess.run(
                [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index", "--target",
                 target, src],
                capture_output=True, text=True,
            )
            self.assertEqual(out.returncode, 0, out.stderr)
            env = dict(os.environ, PYTHONPATH=target)
            check = subprocess.run(
                # -S: no site hooks, so only what the package itself imports is loaded.
                [sys.executable, "-S", "-c",
                 "import olvarn_client, sys; print(olvarn_client.__file__); "
                 "print(sorted(m for m in sys.modules if m.split('.')[0] not in sys.stdlib_module_names "
                 "and m.split('.')[0] not in ('olvarn_client', '__main__')))"],
                capture_output=True, text=True, env=env, cwd=tmp,
            )
            self.assertEqual(check.returncode, 0, check.stderr)
            where, foreign = check.stdout.splitlines()
            self.assertTrue(where.startswith(target), where)
            self.assertEqual(foreign, "[]", "imports nothing outside the standard library")
            self.assertTrue(os.path.exists(os.path.join(target, "olvarn_client", "py.typed")))


if __name__ == "__main__":
    unittest.main()
