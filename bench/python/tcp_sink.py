"""A plain TCP sink for the logging benchmark: accepts connections on a free loopback port,
prints the port, and appends every byte it receives to a file, one thread per connection.
Ends when its standard input closes."""
import socket
import sys
import threading


def drain(connection, output, lock):
    with connection:
        while True:
            data = connection.recv(1 << 18)
            if not data:
                return
            with lock:
                output.write(data)


def main():
    output = open(sys.argv[1], "ab", buffering=1 << 20)
    lock = threading.Lock()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=drain, args=(connection, output, lock), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    with lock:
        output.flush()


if __name__ == "__main__":
    main()
