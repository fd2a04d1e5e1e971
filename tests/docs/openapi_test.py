#!/usr/bin/env python3
"""Checks docs/openapi.yaml against the running service.

Starts the built kestrum (as root, in a scratch directory, with the test kit's
stand-in `wg` and `wg-quick` first on PATH, on a port chosen by the system), then:
  - for every documented operation and status, sends a request that must
    produce it and checks the status, the documented headers, the content type
    and, where the document fixes them, the body;
  - repeats the GET answers with HEAD, which must answer the documented head
    operation with the GET answer's headers and no body;
  - sweeps every path with many methods, credentials and path shapes and
    checks that no answer carries a status the document does not list.

Usage: openapi_test.py <kestrum binary> <openapi.yaml> <fake-wg binary>
Exit status 0 on success, 1 on a mismatch, 77 when it cannot run here.
"""

import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

try:
    import yaml
except ImportError:
    print("python3-yaml is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
    sys.exit(77)

TOKEN = "docs-check-token-5f2a"
AES_KEY = "0123456789abcdef0123456789abcdef"
SERVER_KEY = "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLTAwMDA="
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg, file=sys.stderr)


# ---- The document -----------------------------------------------------------

def resolve(doc, node):
    """Follows local $ref chains."""
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError("only local references are supported: " + ref)
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def operations(doc):
    """(path template, method, operation) for every documented operation."""
    for path, item in doc["paths"].items():
        for method in METHODS:
            if method in item:
                yield path, method, item[method]


def documented_methods(doc, path):
    item = doc["paths"][path]
    methods = {m.upper() for m in METHODS if m in item}
    if "GET" in methods:
        methods.add("HEAD")  # the router serves HEAD on GET routes
    return methods


def check_document(doc):
    if not str(doc.get("openapi", "")).startswith("3."):
        fail("not an OpenAPI 3 document")
    scheme = resolve(doc, doc["components"]["securitySchemes"]["bearerAuth"])
    if scheme.get("type") != "http" or scheme.get("scheme") != "bearer":
        fail("bearerAuth is not an HTTP bearer scheme")
    if doc.get("security") != [{"bearerAuth": []}]:
        fail("the bearer scheme is not required globally")
    paths = sorted(doc["paths"])
    want = ["/config/{vpn_id}", "/create/{vpn_id}", "/delete/{vpn_id}",
            "/disable/{vpn_id}", "/enable/{vpn_id}", "/metrics"]
    if paths != want:
        fail("documented paths %s, want %s" % (paths, want))
    info = doc.get("info", {})
    if info.get("license", {}).get("name") != "Apache-2.0":
        fail("info.license is not Apache-2.0: %r" % info.get("license"))
    if not info.get("contact", {}).get("email"):
        fail("info.contact gives no address")
    servers = doc.get("servers") or [{}]
    variables = servers[0].get("variables", {})
    if "{port}" not in servers[0].get("url", "") or "default" not in variables.get("port", {}):
        fail("the server URL has no port variable with a default: %r" % servers[0])
    tags = {t["name"] for t in doc.get("tags", [])}
    for path, item in doc["paths"].items():
        if "get" in item:
            if "head" not in item:
                fail("%s: GET is declared without its HEAD" % path)
            elif set(item["head"]["responses"]) != set(item["get"]["responses"]):
                fail("%s: HEAD statuses %s differ from GET's %s"
                     % (path, sorted(item["head"]["responses"]), sorted(item["get"]["responses"])))
    for path, method, op in operations(doc):
        if "security" in op and op["security"] != doc["security"]:
            fail("%s %s overrides the bearer requirement" % (method, path))
        if "requestBody" in op:
            fail("%s %s declares a request body; no route takes one" % (method, path))
        if not op.get("tags") or not set(op["tags"]) <= tags:
            fail("%s %s: tags %r are not among the declared %s" % (method, path, op.get("tags"), sorted(tags)))
        if method == "head":
            for status, resp in op["responses"].items():
                resp = resolve(doc, resp)
                if resp.get("content") and status != "405":
                    fail("head %s: %s declares a body" % (path, status))
        for status, resp in op["responses"].items():
            resp = resolve(doc, resp)
            allow = resp.get("headers", {}).get("Allow")
            if status == "405":
                enum = resolve(doc, allow or {}).get("schema", {}).get("enum", [])
                expected = ", ".join(sorted(documented_methods(doc, path)))
                if enum != [expected]:
                    fail("%s %s: 405 documents Allow %s, the path's methods are %s"
                         % (method, path, enum, expected))
    try:
        from openapi_spec_validator import validate
    except ImportError:
        print("openapi-spec-validator not available: structure not validated")
    else:
        try:
            validate(doc)
        except Exception as e:  # the validator's own error types vary by version
            fail("invalid OpenAPI document: %s" % str(e).splitlines()[0])


# ---- The service ------------------------------------------------------------

def listening_port(pid, timeout=10.0):
    """The TCP port that process pid listens on, found through /proc."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        inodes = set()
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                m = re.fullmatch(r"socket:\[(\d+)\]", target)
                if m:
                    inodes.add(m.group(1))
        except OSError:
            return None
        for table in ("tcp6", "tcp"):
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                        return int(cols[1].rsplit(":", 1)[1], 16)
        time.sleep(0.02)
    return None


def start_service(binary, fake_wg, work):
    bindir = subprocess.run([fake_wg, os.path.join(work, "fakes")], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    with open(os.path.join(work, "server.pub"), "w") as f:
        f.write(SERVER_KEY)
    with open(os.path.join(work, "test.conf"), "w") as f:
        f.write("auth_token = %s\n" % TOKEN)
        f.write("server_public_key_path = server.pub\n")
        f.write("database_path = kestrum.db\n")
        f.write("network_ipv6 = fd00::/64\n")
        f.write("endpoint = [fd00::1]:51820\n")
        f.write("aes_256_secret_key = %s\n" % AES_KEY)
        f.write("log_level = debug\n")
        f.write("port = 0\n")
    env = dict(os.environ)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    log = open(os.path.join(work, "kestrum.log"), "wb")
    proc = subprocess.Popen([binary], cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)
    log.close()
    port = listening_port(proc.pid)
    if port is None:
        proc.kill()
        proc.wait()
        with open(os.path.join(work, "kestrum.log")) as f:
            print(f.read(), file=sys.stderr)
        raise SystemExit("kestrum did not start listening")
    return proc, port


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-cased name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if values else None


def server_base(doc, port):
    """The document's first server URL with its variables filled in: this host
    and the port that the service listens on."""
    server = doc["servers"][0]
    values = {name: v["default"] for name, v in server.get("variables", {}).items()}
    values.update(host="127.0.0.1", port=str(port))
    url = urllib.parse.urlsplit(re.sub(r"\{(\w+)\}", lambda m: values[m.group(1)], server["url"]))
    if url.scheme != "http":
        raise SystemExit("the server URL %s is not plain HTTP" % server["url"])
    return url.hostname, url.port, url.path.rstrip("/")


def send(base, method, target, auth=None, body=None):
    host, port, prefix = base
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        headers = {} if auth is None else {"Authorization": auth}
        conn.request(method, prefix + target, body=body, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        headers = {}
        for name, value in resp.getheaders():
            headers.setdefault(name.lower(), []).append(value)
        return Answer(resp.status, headers, body)
    finally:
        conn.close()


# ---- Requests that produce each documented status ---------------------------

GOOD = "Bearer " + TOKEN


def concrete(path, vpn_id):
    return path.replace("{vpn_id}", vpn_id)


def other_method(doc, path):
    allowed = documented_methods(doc, path)
    return next(m for m in ("PUT", "POST", "GET", "PATCH", "DELETE") if m not in allowed)


def recipes(doc, path, method):
    """Status -> list of (method, target, auth) that must each produce it."""
    m = method.upper()
    r = {
        "301": [(m, "/" + concrete(path, "7"), None),
                (m, concrete(path, "7").replace("/", "/./", 1), GOOD)],
        "401": [(m, concrete(path, "7"), None), (m, concrete(path, "7"), "")],
        "403": [(m, concrete(path, "7"), "Bearer wrong"),
                (m, concrete(path, "7"), "bearer " + TOKEN),
                (m, concrete(path, "7"), GOOD + "x"),
                (m, concrete(path, "7"), TOKEN)],
        "404": [(m, concrete(path, "7") + "/", None), (m, concrete(path, "7") + "/x", GOOD)]
               + ([(m, concrete(path, ""), GOOD)] if "{vpn_id}" in path else []),
        "405": [(other_method(doc, path), concrete(path, "7"), GOOD),
                (m.lower(), concrete(path, "7"), None)],
    }
    # 500: a number that is not an integer; for routes that read a stored
    # client, also one that is not stored.
    r["500"] = [(m, concrete(path, "abc"), GOOD), (m, concrete(path, "9223372036854775808"), GOOD)]
    if not path.startswith("/create/"):
        r["500"].append((m, concrete(path, "424242"), GOOD))
    return r


# The success of each route needs the client to exist (or not yet): create
# first, delete last, then create again to prove a number in use is a 500.
# Some steps carry a body, which no route takes: the answer is the same.
BODY = b'{"vpn_id": 99, "enabled": false}'
LIFECYCLE = [
    ("/create/{vpn_id}", "post", "200", "7", BODY),
    ("/config/{vpn_id}", "get", "200", "7", None),
    ("/disable/{vpn_id}", "patch", "200", "7", BODY),
    ("/config/{vpn_id}", "get", "200", "7", BODY),
    ("/enable/{vpn_id}", "patch", "200", "7", None),
    ("/enable/{vpn_id}", "patch", "200", "+007", None),
    ("/create/{vpn_id}", "post", "500", "7", None),
    ("/delete/{vpn_id}", "delete", "200", "7", BODY),
    ("/config/{vpn_id}", "get", "500", "7", None),
    ("/create/{vpn_id}", "post", "200", "-3", None),
]


def check_answer(doc, label, answer, resp, get_resp=None):
    """Compares one answer with the documented response. For a HEAD request,
    get_resp is the GET operation's response of the same status, whose content
    type the answer must carry without its body."""
    for name, header in resp.get("headers", {}).items():
        header = resolve(doc, header)
        if name.lower() == "content-type":
            continue
        value = answer.header(name)
        if value is None:
            fail("%s: documented header %s is missing" % (label, name))
            continue
        enum = header.get("schema", {}).get("enum")
        if enum is not None and value not in enum:
            fail("%s: header %s is %r, documented %r" % (label, name, value, enum))
    content = resp.get("content")
    ctype = answer.header("Content-Type")
    if get_resp is not None:
        if answer.body:
            fail("%s: HEAD answer with a body" % label)
        content = get_resp.get("content")
        if content and ctype not in content:
            fail("%s: Content-Type %r, the GET answer's is one of %s" % (label, ctype, sorted(content)))
        if not content and ctype is not None:
            fail("%s: Content-Type %r where the GET answer has none" % (label, ctype))
        return
    if not content:
        if ctype is not None:
            fail("%s: Content-Type %r on an answer documented without content" % (label, ctype))
        if answer.body:
            fail("%s: body %r on an answer documented without content" % (label, answer.body))
        return
    if ctype not in content:
        fail("%s: Content-Type %r, documented %s" % (label, ctype, sorted(content)))
        return
    schema = resolve(doc, content[ctype].get("schema", {}))
    body = answer.body.decode("utf-8", "replace")
    if "enum" in schema and body not in schema["enum"]:
        fail("%s: body %r, documented %r" % (label, body, schema["enum"]))
    if "pattern" in schema and not re.search(schema["pattern"], body):
        fail("%s: body %r does not match the documented pattern" % (label, body))
    if "example" in content[ctype] and "pattern" in schema:
        if not re.search(schema["pattern"], content[ctype]["example"]):
            fail("%s: the documented example does not match the documented pattern" % label)


def without_date(headers):
    return {k: v for k, v in headers.items() if k != "date"}


def exercise(doc, base):
    covered = set()

    def documented(path, method, status, label):
        op = doc["paths"][path][method]
        if status not in op["responses"]:
            fail("%s: status not documented" % label)
            return None
        return resolve(doc, op["responses"][status])

    def get_response(path, status):
        get = doc["paths"][path].get("get")
        if get is None or status not in get["responses"]:
            return {}
        return resolve(doc, get["responses"][status])

    def run(path, method, status, req, head_too, body=None):
        label = "%s %s -> %s (%s %s)" % (method.upper(), path, status, req[0], req[1])
        resp = documented(path, method, status, label)
        if resp is None:
            return
        answer = send(base, *req, body=body)
        if answer.status != int(status):
            fail("%s: got %d %r" % (label, answer.status, answer.body[:80]))
            return
        covered.add((path, method, status))
        head = req[0] == "HEAD"
        check_answer(doc, label, answer, resp, get_response(path, status) if head else None)
        if not head_too:
            return
        # The same request as HEAD: the head operation's status, and the GET
        # answer's headers (Date aside) without its body.
        hlabel = "HEAD %s -> %s (HEAD %s)" % (path, status, req[1])
        hresp = documented(path, "head", status, hlabel)
        if hresp is None:
            return
        h = send(base, "HEAD", req[1], req[2])
        if h.status != answer.status:
            fail("%s: got %d" % (hlabel, h.status))
            return
        covered.add((path, "head", status))
        check_answer(doc, hlabel, h, hresp, resp)
        hh, gh = without_date(h.headers), without_date(answer.headers)
        if hh != gh:
            fail("%s: headers %r, the GET answer's are %r" % (hlabel, hh, gh))

    for path, method, status, vpn_id, body in LIFECYCLE:
        req = (method.upper(), concrete(path, vpn_id), GOOD)
        run(path, method, status, req, head_too=(method == "get" and status != "200"), body=body)
    # HEAD of a success, without changing anything.
    run("/config/{vpn_id}", "get", "200", ("GET", "/config/-3", GOOD), head_too=True)
    run("/metrics", "get", "200", ("GET", "/metrics", GOOD), head_too=False)
    run("/metrics", "head", "200", ("HEAD", "/metrics", GOOD), head_too=False)

    for path, method, op in operations(doc):
        table = recipes(doc, path, method)
        for status in op["responses"]:
            if status == "200":
                continue
            if status not in table:
                fail("%s %s: no request known to produce documented status %s"
                     % (method.upper(), path, status))
                continue
            for req in table[status]:
                run(path, method, status, req, head_too=(method == "get" and req[0] == "GET"))

    for path, method, op in operations(doc):
        for status in op["responses"]:
            if (path, method, status) not in covered:
                fail("%s %s: documented status %s was never produced" % (method.upper(), path, status))


def sweep(doc, base):
    """No answer on any route carries a status that the document does not list."""
    verbs = ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "get", "Post")
    ids = ("11", "abc", "", "12/", "13/x")
    auths = (None, "Bearer nope", GOOD)
    for path in doc["paths"]:
        item = doc["paths"][path]
        allow = ", ".join(sorted(documented_methods(doc, path)))
        # A method the path does not have reaches only the router, whose
        # answers are documented under the path's own operations.
        router_level = {"301", "404", "405"}.intersection(
            *[set(op["responses"]) for p, _, op in operations(doc) if p == path])
        for verb in verbs:
            documented = item.get(verb.lower()) if verb.isupper() else None
            listed = set(documented["responses"]) if documented else router_level
            for vpn_id in ids:
                for prefix in ("", "/"):
                    for auth in auths:
                        target = prefix + concrete(path, vpn_id)
                        answer = send(base, verb, target, auth)
                        label = "%s %s (auth %r)" % (verb, target, auth)
                        if str(answer.status) not in listed:
                            fail("%s: status %d is not documented for %s %s (documented: %s)"
                                 % (label, answer.status, verb, path, sorted(listed)))
                        if answer.status == 405 and answer.header("Allow") != allow:
                            fail("%s: Allow %r, the document's methods give %r"
                                 % (label, answer.header("Allow"), allow))


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    binary, spec, fake_wg = os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])
    if os.getuid() != 0:
        print("kestrum runs only as root: skipped", file=sys.stderr)
        return 77
    with open(spec) as f:
        doc = yaml.safe_load(f)
    check_document(doc)

    work = tempfile.mkdtemp(prefix="kestrum-openapi.")
    proc = None
    try:
        proc, port = start_service(binary, fake_wg, work)
        base = server_base(doc, port)
        exercise(doc, base)
        sweep(doc, base)
        if proc.poll() is not None:
            fail("kestrum exited during the checks with status %d" % proc.returncode)
        if failures:
            with open(os.path.join(work, "kestrum.log"), errors="replace") as f:
                tail = f.read().splitlines()[-20:]
            print("last log lines:\n" + "\n".join(tail), file=sys.stderr)
    finally:
        if proc is not None and proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        print("%d mismatch(es) between docs/openapi.yaml and the service" % len(failures), file=sys.stderr)
        return 1
    print("docs/openapi.yaml matches the service")
    return 0


if __name__ == "__main__":
    sys.exit(main())
