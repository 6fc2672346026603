"""Plays the super-server for the end-to-end tests: listens on loopback,
starts one daemon per accepted connection with the TCP socket on descriptors
0 and 1, and keeps the pid and exit status of every daemon it started."""

import os
import queue
import select
import signal
import socket
import subprocess
import threading


class Launcher:
    """`port` is the listening port; `wait_spawn` gives the pid of a daemon
    by start order, `wait_exit` the exit statuses in the order they happen.
    An exit status is what a shell sees (0..255, so -1 is 255); a death by
    signal is -signum. `errors` holds what went wrong in the accept thread."""

    def __init__(self, argv, env=None, host="127.0.0.1"):
        self.argv = [str(a) for a in argv]
        self.env = env
        self._lock = threading.Lock()
        self._procs = []                 # every Popen started, in order
        self._started = threading.Condition(self._lock)
        self._exited = queue.Queue()     # (pid, status), in exit order
        self.exits = {}                  # pid -> status
        self.seen = set()                # pids whose status wait_exit handed out
        self.killed = set()              # pids that close() had to kill
        self.errors = []                 # failures of the accept thread
        self._stop = threading.Event()
        self._waiters = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host = host
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._listener], [], [], 0.1)
            if not ready or self._stop.is_set():
                continue
            try:
                conn, _ = self._listener.accept()
            except OSError as e:
                if not self._stop.is_set():
                    self.errors.append(e)
                continue
            try:
                self._spawn(conn)
            except OSError as e:
                self.errors.append(e)
            finally:
                # The daemon holds its own copies; ours would keep the
                # connection open after the daemon has closed it.
                conn.close()

    def _spawn(self, conn):
        conn.setblocking(True)
        fd = conn.fileno()
        proc = subprocess.Popen(self.argv, stdin=fd, stdout=fd,
                                stderr=subprocess.DEVNULL, close_fds=True,
                                env=self.env)
        with self._lock:
            self._procs.append(proc)
            self._started.notify_all()
        waiter = threading.Thread(target=self._reap, args=(proc,), daemon=True)
        self._waiters.append(waiter)
        waiter.start()

    def _reap(self, proc):
        status = proc.wait()
        with self._lock:
            self.exits[proc.pid] = status
            self._started.notify_all()
        self._exited.put((proc.pid, status))

    @property
    def pids(self):
        with self._lock:
            return [p.pid for p in self._procs]

    def wait_spawn(self, n=1, timeout=10):
        """The pid of the n-th daemon started (from 1), once it has started."""
        with self._started:
            if not self._started.wait_for(lambda: len(self._procs) >= n, timeout):
                raise TimeoutError("daemon %d not started within %ss" % (n, timeout))
            return self._procs[n - 1].pid

    def wait_exit(self, timeout=10):
        """The exit status of the next daemon to end."""
        return self.wait_exit_pid(timeout)[1]

    def wait_exit_pid(self, timeout=10):
        """(pid, status) of the next daemon to end."""
        try:
            pid, status = self._exited.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no daemon ended within %ss" % timeout) from None
        with self._lock:
            self.seen.add(pid)
        return pid, status

    def unseen_exits(self):
        """(pid, status) of the daemons that have ended without their
        status being handed out by wait_exit, in start order."""
        with self._lock:
            return [(p.pid, self.exits[p.pid]) for p in self._procs
                    if p.pid in self.exits and p.pid not in self.seen]

    def statuses(self):
        """Exit statuses of the daemons that have ended, in start order."""
        with self._lock:
            return [self.exits[p.pid] for p in self._procs if p.pid in self.exits]

    def running(self):
        with self._lock:
            return [p.pid for p in self._procs if p.pid not in self.exits]

    def wait_all(self, timeout=10):
        """Waits until every daemon started so far has ended; False when
        some still run after `timeout` seconds."""
        with self._started:
            return self._started.wait_for(
                lambda: all(p.pid in self.exits for p in self._procs), timeout)

    def close(self):
        """Stops listening and kills, by pid, every daemon still running."""
        self._stop.set()
        self._acceptor.join(5)
        self._listener.close()
        with self._lock:
            procs = list(self._procs)
        for proc in procs:
            if proc.returncode is None:   # set by the reaper once waited
                try:
                    os.kill(proc.pid, signal.SIGKILL)
                    with self._lock:
                        self.killed.add(proc.pid)
                except ProcessLookupError:
                    pass
        for waiter in self._waiters:
            waiter.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
