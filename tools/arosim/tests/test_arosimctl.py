"""The control-socket client as a person or a script runs it."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim.server import Simulator  # noqa: E402

CLIENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "arosimctl")


class ArosimctlTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.socket = os.path.join(self.dir.name, "control")
        self.sim = Simulator(1, os.path.join(self.dir.name, "dev", "kivaro-d0ccb%d"), self.socket, None)
        ready = threading.Event()
        self.thread = threading.Thread(target=self.sim.serve, kwargs={"ready": ready.set}, daemon=True)
        self.thread.start()
        self.assertTrue(ready.wait(5))

    def tearDown(self):
        self.run_client(["--socket", self.socket, '{"action": "shutdown"}'])
        self.thread.join(5)
        self.dir.cleanup()

    def run_client(self, args, env=None):
        return subprocess.run([sys.executable, "-B", CLIENT] + args, capture_output=True, text=True, timeout=30,
                              env=env)

    def test_answers_statuses_and_fields(self):
        missing = os.path.join(self.dir.name, "nothing-here")
        rows = [
            # args, environment socket, exit status, standard output (None: not looked at), error text
            (['{"action": "set", "generation": 5}', "status.generation"], self.socket, 0, "5\n", ""),
            (['{"action": "rest_put", "path": "/x/", "doc": {"A": "b"}}'], self.socket, 0, None, ""),
            (['{"action": "rest_get", "path": "/x/"}', "doc.A"], self.socket, 0, "b\n", ""),
            (['{"action": "rest_get", "path": "/x/"}', "doc.Missing"], self.socket, 0, "(none)\n", ""),
            (['{"action": "no_such_action"}'], self.socket, 1, "", "simulator: "),
            (['{"action": "ping"}'], missing, 1, "", "arosimctl: " + missing),
            (['{"action": "ping"}'], "", 2, "", "no control socket"),
            (["not json"], self.socket, 2, "", "no JSON"),
        ]
        for args, env_socket, status, out, err in rows:
            with self.subTest(args=args, socket=env_socket):
                env = dict(os.environ)
                env.pop("AROSIM_CONTROL", None)
                if env_socket:
                    env["AROSIM_CONTROL"] = env_socket
                run = self.run_client(args, env)
                self.assertEqual(run.returncode, status, run.stderr)
                if out is not None:
                    self.assertEqual(run.stdout, out)
                self.assertIn(err, run.stderr)

    def test_without_a_field_prints_the_whole_answer(self):
        run = self.run_client(["--socket", self.socket, '{"action": "ping"}'])
        self.assertEqual(run.returncode, 0, run.stderr)
        answer = json.loads(run.stdout)
        self.assertTrue(answer["ok"])
        self.assertEqual(answer["pid"], os.getpid())


if __name__ == "__main__":
    unittest.main()
