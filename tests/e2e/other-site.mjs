// A foreign web site for the end-to-end test: serves the plain files of one
// directory on 127.0.0.1 at another port than the tracker, so pages it
// serves are another origin whose forms post to the tracker.  Started and
// stopped by scripts/e2e.sh:  node other-site.mjs PORT DIRECTORY
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [port, dir] = process.argv.slice(2);
if (!port || !dir) {
  console.error('usage: other-site.mjs PORT DIRECTORY');
  process.exit(2);
}

const server = http.createServer((req, res) => {
  const name = path.basename(new URL(req.url, 'http://x').pathname);
  const file = path.join(dir, name);
  if (!name || !fs.existsSync(file)) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(fs.readFileSync(file));
});
server.listen(Number(port), '127.0.0.1');
process.on('SIGTERM', () => server.close(() => process.exit(0)));
