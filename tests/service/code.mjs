// The stand-in's Code Mode API: /api/code, with any query. It answers what
// it was sent, as JSON, so that a test sees what the helper relayed:
//   { method, path, authorization, contentType, body }
// "?status=N" answers with status N; "?bytes=N" answers with N bytes of "z".
export function codeRoute(req, res, url, record) {
  if (url.pathname !== '/api/code') return false;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const seen = {
      method: req.method,
      path: req.url,
      authorization: req.headers.authorization ?? null,
      contentType: req.headers['content-type'] ?? null,
      body,
    };
    record({ name: 'code-api', data: seen });
    const status = Number(url.searchParams.get('status') || 200);
    const bytes = Number(url.searchParams.get('bytes') || 0);
    const text = bytes > 0 ? 'z'.repeat(bytes) : JSON.stringify(seen);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text),
                            'Cache-Control': 'no-store' });
    res.end(text);
  });
  return true;
}
