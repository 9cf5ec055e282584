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


EXAMPLES = os.path.join(SOURCE, "examples")


class ExamplesOnCtrlC(unittest.TestCase):
    """Ended by SIGINT, an example exits 130, as shells and service managers
    read a program that Ctrl-C ended; it was 0, which says it finished."""

    def run_until_interrupted(self, script, *args):
        import signal
        import socket
        import time

        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "audio.sock")
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(path)
            server.listen(1)
            env = dict(os.environ, PYTHONPATH=SOURCE)
            proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, script), "--socket", path, *args],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                server.settimeout(10)
                conn, _ = server.accept()
                # Connected and waiting for the daemon's messages.
                conn.settimeout(10)
                conn.recv(16)
                time.sleep(0.2)
                proc.send_signal(signal.SIGINT)
                _, err = proc.communicate(timeout=10)
                conn.close()
            finally:
                if proc.poll() is None:
                    proc.kill()
                server.close()
            return proc.returncode, err

    def test_print_levels(self):
        status, err = self.run_until_interrupted("print_levels.py")
        self.assertEqual(status, 130, err)

    def test_save_utterances(self):
        with tempfile.TemporaryDirectory() as out:
            status, err = self.run_until_interrupted("save_utterances.py", out)
        self.assertEqual(status, 130, err)
