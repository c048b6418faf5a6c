"""Reply shapes of the HTTPS side (no sockets)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim.https import build_reply  # noqa: E402


class ReplyShapes(unittest.TestCase):
    def test_shapes(self):
        cases = [
            ({"body": "{}"}, True,
             b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
             b"Connection: Keep-Alive\r\n\r\n{}"),
            ({"status": 204, "no_length": True}, False, b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"),
            ({"chunks": [{"data": "hello", "ext": ";x=1"}, "ab"], "connection": None}, True,
             b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5;x=1\r\nhello\r\n2\r\nab\r\n0\r\n\r\n"),
            ({"version": "HTTP/1.0", "reason": "Fine", "length": 99, "header_lines": ["No colon"],
              "connection": None}, True,
             b"HTTP/1.0 200 Fine\r\nContent-Length: 99\r\nNo colon\r\n\r\n"),
            ({"body_size": 5, "chunk_size": 2, "headers": [["Content-Type", "text/plain"]], "connection": None},
             True, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"2\r\n01\r\n2\r\n23\r\n1\r\n4\r\n0\r\n\r\n"),
        ]
        for spec, keep, expected in cases:
            self.assertEqual(build_reply(spec, keep), expected, spec)


if __name__ == "__main__":
    unittest.main()
