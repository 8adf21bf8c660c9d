"""A plain TCP sink for the logging benchmark: accepts connections on a free loopback port,
prints the port, and appends every byte it receives to a file of the connection's own,
OUTPUT.1, OUTPUT.2, ... in the order they came (or everything to OUTPUT when that is
/dev/null), one thread per connection. Ends when its standard input closes."""
import os
import socket
import sys
import threading


def drain(connection, output):
    with connection, output:
        while True:
            data = connection.recv(1 << 18)
            if not data:
                return
            output.write(data)


def main():
    path = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    drains = []

    def accept():
        number = 0
        while True:
            connection, _ = listener.accept()
            number += 1
            output = open(path if path == os.devnull else f"{path}.{number}", "ab",
                          buffering=1 << 20)
            drains.append(threading.Thread(target=drain, args=(connection, output), daemon=True))
            drains[-1].start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    for thread in list(drains):  # the clients have closed: each drain ends with its stream
        thread.join(timeout=10)


if __name__ == "__main__":
    main()
