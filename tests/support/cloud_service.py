#!/usr/bin/env python3
"""A cloud service and relay of our own for the tests, over HTTPS on loopback.

One process plays three servers on one port: the cloud service (service login,
token check, device login), the relay of every device (single sign-on and the
"/apix" requests) and the signalling service ("POST /apix/sg/sessions"). It is
written from what the engine must send and may expect back, not from the engine.

Usage: cloud_service.py --port P --cert C --key K [--user U --password W]
                        [--relay-host H] [--base /path]

Tests steer it through stdin, one command a line, "<id> <command> [args]"; it
answers "done <id>" on stdout once the command holds:
  login-reply normal|malformed|number-token|no-content|oversized|status <code>
  relay-info normal|oversized|at-limit|malformed|bad-host|status <code>
  sso-status <code>           status of the single-sign-on answer
  sso-body <bytes>            size of the single-sign-on answer's body (start-up:
                              the 9 bytes of "signed on")
  expire-tokens               every issued bearer token stops being valid
  expire-relay                every relay session answers 401 "X-Relay: true"
  redirect <path> <url>       answer requests for <path> with 302 to <url>
  delay <path> <seconds>      hold the answer to requests for <path>
  device-web <host:port>      the device's web side: the relay forwards "/ws/"
                              upgrades to it and splices the two streams
  device-agent <program> <stream-port> <ptz-port> [gone]
                              the signalling POST is answered by a device-side ICE
                              agent: the nice_peer program (where agent-network
                              says; on 127.0.0.1 at start-up), started for
                              each POST, relaying its SCTP streams to those
                              TCP ports (the canned answer otherwise); with
                              "gone" the agent ends right after answering, so
                              the connectivity checks fail
  agent-network <netns|-> <local-ip> <device-host> [<stun-ip> <stun-port>]
                              where later agents run: inside that network
                              namespace ("-": this one, the start-up choice),
                              gathering on <local-ip>, through the STUN server
                              if given, relaying to the TCP ports on
                              <device-host> (start-up: 127.0.0.1 for both)
                              (behind a NAT: start the test under the
                              cloud_nat_topology program, which sets up the
                              namespaces and coturn and hands the test this
                              command in TARVO_CLOUD_AGENT_NETWORK)
  stop-agents                 every agent started so far ends (the link drops)
  reset                       back to the start-up behaviour
  issue-token                 a bearer token as a login would issue it, printed
                              as "token <id> <token> <session id>"
  refuse-tenant <tenant>      device logins of that tenant answer 403
  close-after-answer          every later answer ends its connection
Every request is printed as one line
"REQUEST<TAB>method<TAB>target<TAB>BODY <hex of the body><TAB>name: value..."
before it is answered.
"""

import argparse
import base64
import http.server
import json
import secrets
import select
import socket
import subprocess
import ssl
import sys
import threading
import time
import urllib.parse

RELAY_INFO_LIMIT = 524288
LOGIN_REPLY_OVERSIZE = 70000
RELAY_COOKIE = "RLYSESSION"
MAX_DELAY_SECONDS = 30
SPLICE_IDLE_SECONDS = 60
SPLICE_CHUNK = 65536
AGENT_GATHER_SECONDS = 10
AGENT_LINE_LIMIT = 64


class AgentNetwork:
    """Where device agents run and what they reach."""

    def __init__(self, namespace="-", local="127.0.0.1", device_host="127.0.0.1", stun=()):
        self.namespace = namespace
        self.local = local
        self.device_host = device_host
        self.stun = tuple(stun)

    def command(self, program, stream_port, ptz_port):
        prefix = [] if self.namespace == "-" else ["ip", "netns", "exec", self.namespace]
        return prefix + [program] + list(self.stun) + ["--local", self.local,
                                                       "--relay", self.device_host,
                                                       stream_port, ptz_port]


class State:
    """Everything the handlers share, under one lock."""

    def __init__(self, user, password, relay_host, base):
        self.lock = threading.Lock()
        self.user = user
        self.password = password
        self.relay_host = relay_host
        self.base = base.rstrip("/")
        self.counter = 0
        self.tokens = {}          # token -> session id
        self.sso = {}             # single-sign-on value -> relay cookie value
        self.relay_sessions = set()
        self.device_web = None
        self.agent = None         # (program, stream port, ptz port)
        self.agent_network = AgentNetwork()
        self.agents = []          # running agent processes
        self.refused_tenants = set()
        self.close_after_answer = False
        self.reset()

    def reset(self):
        self.login_reply = ["normal"]
        self.relay_info = ["normal"]
        self.sso_status = 200
        self.sso_body = None
        self.redirects = {}
        self.delays = {}

    def issue(self):
        self.counter += 1
        token = "tok-%d-%s" % (self.counter, secrets.token_hex(8))
        self.tokens[token] = "sess-%d" % self.counter
        return token, self.tokens[token]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        fields = ["%s: %s" % (name, value) for name, value in self.headers.items()]
        line = "\t".join(["REQUEST", self.command, self.path, "BODY " + body.hex()] + fields)
        with self.state.lock:
            print(line, flush=True)

    def answer(self, status, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_after_answer()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def bearer(self):
        """The valid token of "X-Bearer <token>[;<tenant>]" and the tenant, or None."""
        value = self.headers.get("Authorization", "")
        if not value.startswith("X-Bearer "):
            return None, None
        token, _, tenant = value[len("X-Bearer "):].partition(";")
        with self.state.lock:
            if token not in self.state.tokens:
                return None, None
        return token, urllib.parse.unquote(tenant)

    def session_matches(self, token):
        with self.state.lock:
            return self.headers.get("X-Session-ID") == self.state.tokens.get(token)

    def basic_ok(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Basic "):
            return False
        try:
            user, _, password = base64.b64decode(value[6:]).decode().partition(":")
        except ValueError:
            return False
        return user == self.state.user and password == self.state.password

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        body = self.read_body()
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        with self.state.lock:
            delay = self.state.delays.get(url.path, 0)
            redirect = self.state.redirects.get(url.path)
        if delay:
            time.sleep(min(delay, MAX_DELAY_SECONDS))
        if redirect:
            self.answer(302, "moved", [("Location", redirect)])
            return
        base = self.state.base
        if url.path == base + "/api/login/token":
            self.login_token()
        elif url.path == base + "/api/version":
            self.version()
        elif url.path.startswith(base + "/api/device/login/"):
            self.device_login(url, base)
        elif url.path == "/":
            self.single_sign_on(url)
        elif url.path == "/apix/sg/sessions" and self.command == "POST":
            self.signal(body)
        elif url.path.startswith("/apix/"):
            self.relayed(url, body)
        elif url.path.startswith("/ws/"):
            self.forward_upgrade()
        else:
            self.answer(404, "no such endpoint")

    def login_token(self):
        if not self.basic_ok():
            self.answer(401, "who are you", [("WWW-Authenticate", 'Basic realm="cloud"')])
            return
        with self.state.lock:
            mode = self.state.login_reply
            token, session = self.state.issue()
        if mode[0] == "status":
            self.answer(int(mode[1]), "refused")
        elif mode[0] == "malformed":
            self.answer(200, '{"content": {"token": ', [("X-Session-ID", session)])
        elif mode[0] == "number-token":
            self.answer(200, '{"content": {"token": 42}}', [("X-Session-ID", session)])
        elif mode[0] == "no-content":
            self.answer(200, '{"token": "%s"}' % token, [("X-Session-ID", session)])
        elif mode[0] == "oversized":
            padding = "x" * LOGIN_REPLY_OVERSIZE
            reply = json.dumps({"content": {"token": token}, "padding": padding})
            self.answer(200, reply, [("X-Session-ID", session)])
        else:
            reply = json.dumps({"content": {"token": token}})
            self.answer(200, reply, [("X-Session-ID", session), ("Content-Type", "application/json")])

    def version(self):
        token, _ = self.bearer()
        if token is None:
            self.answer(401, "token expired")
            return
        with self.state.lock:
            session = self.state.tokens[token]
        self.answer(200, "1.0", [("X-Session-ID", session), ("Content-Type", "text/plain")])

    def device_login(self, url, base):
        token, tenant = self.bearer()
        if token is None or not tenant or not self.session_matches(token):
            self.answer(401, "login first")
            return
        if self.tenant_refused(tenant):
            self.answer(403, "tenant not served")
            return
        query = urllib.parse.parse_qs(url.query)
        if query.get("rhttpl") != ["1"] or query.get("v") != ["2"] or len(query) != 2:
            self.answer(400, "bad query")
            return
        device = urllib.parse.unquote(url.path[len(base + "/api/device/login/"):])
        if "/" in url.path[len(base + "/api/device/login/"):]:
            self.answer(404, "no such device")
            return
        with self.state.lock:
            mode = self.state.relay_info
            self.state.counter += 1
            sso = "s+o/=&%d" % self.state.counter
            cookie = "c%d%s" % (self.state.counter, secrets.token_hex(8))
            self.state.sso[sso] = cookie
            relay_host = self.state.relay_host
        lines = [relay_host, "$PROTOCOL=HTTPS", "$SSOTKP=" + sso, "RELAY_SESSION=remote",
                 RELAY_COOKIE + "=" + cookie, "DEVICE=" + urllib.parse.quote(device, safe="")]
        text = "\r\n".join(lines) + "\r\n"
        if mode[0] == "status":
            self.answer(int(mode[1]), "refused")
            return
        if mode[0] in ("oversized", "at-limit"):
            size = RELAY_INFO_LIMIT + (1 if mode[0] == "oversized" else 0)
            text += "$PAD="
            text += "p" * (size - len(text) - 2) + "\r\n"
        elif mode[0] == "malformed":
            text = relay_host + "\nthis line has no equals sign\n"
        elif mode[0] == "bad-host":
            text = "evil.example/steal?x=\n$PROTOCOL=https\n$SSOTKP=" + sso + "\n"
        self.answer(200, text, [("Content-Type", "text/plain")])

    def end_after_answer(self):
        with self.state.lock:
            if not self.state.close_after_answer:
                return
        self.send_header("Connection", "close")
        self.close_connection = True

    def tenant_refused(self, tenant):
        with self.state.lock:
            return tenant in self.state.refused_tenants

    def single_sign_on(self, url):
        query = urllib.parse.parse_qs(url.query)
        values = query.get("ssotkp", [])
        with self.state.lock:
            status = self.state.sso_status
            body_size = self.state.sso_body
            cookie = self.state.sso.pop(values[0], None) if len(values) == 1 else None
            if cookie is not None and status < 400:
                self.state.relay_sessions.add(cookie)
        if cookie is None:
            self.answer(403, "unknown sign-on")
            return
        if status == 204:
            self.answer(status)
        else:
            self.answer(status, "signed on" if body_size is None else "s" * body_size)

    def relay_cookie(self):
        for part in self.headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == RELAY_COOKIE:
                return value
        return None

    def relay_ok(self):
        cookie = self.relay_cookie()
        with self.state.lock:
            return cookie is not None and cookie in self.state.relay_sessions

    def relayed(self, url, body):
        if not self.relay_ok():
            self.answer(401, "relay login expired", [("X-Relay", "true")])
            return
        self.answer(200, "relayed %s %s %s" % (self.command, url.path, body.decode(errors="replace")),
                    [("Content-Type", "text/plain")])

    def forward_upgrade(self):
        """Hands a WebSocket upgrade to the device's web side and splices the streams."""
        if not self.relay_ok():
            self.answer(401, "relay login expired", [("X-Relay", "true")])
            return
        with self.state.lock:
            target = self.state.device_web
        if target is None:
            self.answer(502, "no device behind this relay")
            return
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.answer(502, "device unreachable")
            return
        head = ["GET %s HTTP/1.1" % self.path, "Host: " + target]
        head += ["%s: %s" % (name, value) for name, value in self.headers.items()
                 if name.lower() not in ("host", "cookie")]
        upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        self.close_connection = True
        splice(self.connection, upstream)

    def signal(self, body):
        if not self.relay_ok():
            self.answer(401, "relay login expired", [("X-Relay", "true")])
            return
        if self.headers.get("Content-Type") != "text/plain" or b"userfrag=" not in body:
            self.answer(400, "not a session description")
            return
        with self.state.lock:
            agent = self.state.agent
        if agent is not None:
            reply = answer_with_agent(self.state, agent, body.decode(errors="replace"))
            if reply is None:
                self.answer(504, "device agent did not answer")
            else:
                self.answer(200, reply, [("Content-Type", "text/plain")])
            return
        reply = ("candidate=ZGV2 1 UDP 2130706431 127.0.0.1 40000 typ host\n"
                 "userfrag=devfrag1\npassword=devicepassword0123456789\nobfuscate=pad32\n")
        self.answer(200, reply, [("Content-Type", "text/plain")])


def read_agent_line(process, deadline):
    # Unbuffered: select then sees every line the agent has written and not read.
    ready, _, _ = select.select([process.stdout], [], [], max(0, deadline - time.time()))
    return process.stdout.readline().decode().strip() if ready else None


def answer_with_agent(state, agent, description):
    """Starts a device-side agent, hands it the engine's description and returns the
    agent's own as a session description; None when the agent does not answer."""
    program, stream_port, ptz_port, gone = agent
    with state.lock:
        command = state.agent_network.command(program, stream_port, ptz_port)
    process = subprocess.Popen(command,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, bufsize=0)
    with state.lock:
        state.agents.append(process)
    deadline = time.time() + AGENT_GATHER_SECONDS
    reply = []
    for _ in range(AGENT_LINE_LIMIT):
        line = read_agent_line(process, deadline)
        if line is None or line == "gathered":
            break
        words = line.split()
        if words[0] == "creds" and len(words) == 3:
            reply += ["userfrag=" + words[1], "password=" + words[2]]
        elif words[0] == "cand" and len(words) == 6:
            kind, ip, port, priority, foundation = words[1:]
            reply.append("candidate=%s 1 UDP %s %s %s typ %s" % (foundation, priority, ip, port,
                                                                 kind))
    if line != "gathered":
        process.kill()
        return None
    commands = []
    credentials = {}
    for entry in description.splitlines():
        key, _, value = entry.partition("=")
        if key.strip() in ("userfrag", "password"):
            credentials[key.strip()] = value.strip()
        elif key.strip() == "candidate":
            fields = value.split()
            if len(fields) >= 8:
                commands.append("cand %s %s %s %s %s" % (fields[7], fields[4], fields[5],
                                                         fields[3], fields[0]))
    commands.insert(0, "creds %s %s" % (credentials.get("userfrag", "-"),
                                        credentials.get("password", "-")))
    commands.append("go")
    process.stdin.write(("\n".join(commands) + "\n").encode())
    process.stdin.flush()
    if gone:
        process.kill()
    return "\n".join(reply) + "\n"


def stop_agents(state):
    for process in state.agents:
        process.kill()
        process.wait()
    state.agents = []


def splice(client, upstream):
    """Copies both ways until either side closes or both stay idle too long."""
    client.settimeout(None)
    upstream.settimeout(None)
    try:
        while True:
            ready = [client] if getattr(client, "pending", lambda: 0)() else []
            if not ready:
                ready, _, _ = select.select([client, upstream], [], [], SPLICE_IDLE_SECONDS)
            if not ready:
                return
            for source in ready:
                data = source.recv(SPLICE_CHUNK)
                if not data:
                    return
                (upstream if source is client else client).sendall(data)
    except OSError:
        return
    finally:
        upstream.close()


def run_command(state, words, command_id=""):
    with state.lock:
        if words[0] == "login-reply":
            state.login_reply = words[1:]
        elif words[0] == "relay-info":
            state.relay_info = words[1:]
        elif words[0] == "sso-status":
            state.sso_status = int(words[1])
        elif words[0] == "sso-body":
            state.sso_body = int(words[1])
        elif words[0] == "expire-tokens":
            state.tokens.clear()
        elif words[0] == "expire-relay":
            state.relay_sessions.clear()
        elif words[0] == "redirect":
            state.redirects[words[1]] = words[2]
        elif words[0] == "delay":
            state.delays[words[1]] = float(words[2])
        elif words[0] == "device-agent":
            state.agent = (words[1], words[2], words[3], words[4:] == ["gone"])
        elif words[0] == "agent-network" and len(words) in (4, 6):
            state.agent_network = AgentNetwork(words[1], words[2], words[3], words[4:])
        elif words[0] == "stop-agents":
            stop_agents(state)
        elif words[0] == "device-web":
            state.device_web = words[1]
        elif words[0] == "issue-token":
            token, session = state.issue()
            print("token %s %s %s" % (command_id, token, session), flush=True)
        elif words[0] == "close-after-answer":
            state.close_after_answer = True
        elif words[0] == "refuse-tenant":
            state.refused_tenants.add(words[1])
        elif words[0] == "reset":
            state.reset()
        else:
            return False
    return True


def read_commands(state):
    for line in sys.stdin:
        words = line.split()
        if len(words) < 2:
            continue
        ok = run_command(state, words[1:], words[0])
        with state.lock:
            print(("done %s" if ok else "unknown %s") % words[0], flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", default="operator")
    parser.add_argument("--password", default="s3cret")
    parser.add_argument("--relay-host", default="")
    parser.add_argument("--base", default="")
    args = parser.parse_args()
    relay_host = args.relay_host or "127.0.0.1:%d" % args.port
    Handler.state = State(args.user, args.password, relay_host, args.base)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=read_commands, args=(Handler.state,), daemon=True).start()
    print("listening %d" % args.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
