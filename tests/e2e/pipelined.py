"""Many requests in little time: the same POST sent in batches on a few
keep-alive connections, each batch written whole before its replies are
read, as a client flooding the service would."""
import json
import socket
import threading


def read_reply(f):
    """The status of one reply read from a connection's file; its body is read and dropped."""
    status = int(f.readline().split()[1])
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    f.read(length)
    return status


def post_many(port, path, body, source, count, connections=4, batch=200):
    """POSTs `body` (JSON) to `path` `count` times from the address `source`;
    returns how many replies had each status: {status: n}."""
    data = json.dumps(body).encode()
    request = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % (path.encode(), len(data))) + data
    statuses = {}
    lock = threading.Lock()
    errors = []

    def run(n):
        got = {}
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30,
                                          source_address=(source, 0)) as sock:
                f = sock.makefile("rb")
                while n > 0:
                    k = min(batch, n)
                    sock.sendall(request * k)
                    for _ in range(k):
                        status = read_reply(f)
                        got[status] = got.get(status, 0) + 1
                    n -= k
        except Exception as e:  # reported by the caller's thread
            errors.append(e)
        with lock:
            for status, n in got.items():
                statuses[status] = statuses.get(status, 0) + n

    shares = [count // connections + (1 if i < count % connections else 0)
              for i in range(connections)]
    threads = [threading.Thread(target=run, args=(n,)) for n in shares]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return statuses
