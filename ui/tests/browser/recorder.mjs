// Loopback servers that record every request they get: one plain HTTP, one
// HTTPS with a throw-away certificate (the browser is started with
// --ignore-certificate-errors for it). Nothing leaves 127.0.0.1.
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer as createHttp } from "node:http";
import { createServer as createHttps } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

const PIXEL = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mP8Xw8AAoMBgDTD2qgAAAAASUVORK5CYII=", "base64");

async function selfSigned() {
  const dir = await mkdtemp(join(tmpdir(), "kiv-ui-recorder-"));
  const key = join(dir, "key.pem");
  const cert = join(dir, "cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const pair = { key: await readFile(key), cert: await readFile(cert) };
  await rm(dir, { recursive: true, force: true });
  return pair;
}

function recording(requests) {
  return (req, res) => {
    requests.push(new URL(req.url, "http://127.0.0.1").pathname);
    res.writeHead(200, { "content-type": "image/png", "access-control-allow-origin": "*" }).end(PIXEL);
  };
}

export async function startRecorders() {
  const plain = [];
  const secure = [];
  const http = createHttp(recording(plain));
  const https = createHttps(await selfSigned(), recording(secure));
  await Promise.all([http, https].map((s) => new Promise((ok) => s.listen(0, "127.0.0.1", ok))));
  return {
    plain,
    secure,
    httpOrigin: `http://127.0.0.1:${http.address().port}`,
    httpsOrigin: `https://127.0.0.1:${https.address().port}`,
    async close() {
      await Promise.all([http, https].map((s) => new Promise((ok) => s.close(ok))));
    },
  };
}
