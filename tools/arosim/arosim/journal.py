"""JSON-lines journal of connections, packets and control actions.

One object a line. Packets keep their exact bytes as lower-case hex. The file
is flushed whenever the simulator is idle and on the "flush" control action.
"""

import json
import threading
import time


class Journal:
    def __init__(self, path):
        self.path = path
        self.file = open(path, "a", encoding="ascii", buffering=1 << 16) if path else None
        self.count = 0
        self.lock = threading.Lock()  # the HTTPS threads write too

    def write(self, event, **fields):
        if self.file is None:
            return
        with self.lock:
            if self.file is None:
                return
            self.count += 1
            record = {"n": self.count, "t": round(time.monotonic(), 6), "event": event}
            record.update(fields)
            self.file.write(json.dumps(record, separators=(",", ":")) + "\n")

    def packet(self, direction, conn, data, **fields):
        if self.file is None:
            return
        self.write("packet", dir=direction, conn=conn.id, device=conn.device, size=len(data),
                   hex=bytes(data).hex(), **fields)

    def flush(self):
        with self.lock:
            if self.file is not None:
                self.file.flush()

    def close(self):
        with self.lock:
            if self.file is not None:
                self.file.close()
                self.file = None
