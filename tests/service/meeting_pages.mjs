// The stand-in's meeting page for the recording's end-to-end test: /meeting
// (the page itself) and two session switches that it calls, so that it can
// start a recording once without a session and then with a fresh one.
import { randomBytes } from 'node:crypto';

// Answers the request and returns true when it is one of these routes.
export function meetingRoutes(req, res, url, { serverPort, port, send, page, vars, record }) {
  if (serverPort !== port) return false;
  if (url.pathname === '/meeting') {
    send(res, 200, page('meeting.html', vars), { 'Content-Type': 'text/html; charset=utf-8' });
    return true;
  }
  if (req.method === 'POST' && url.pathname === '/meeting/signout') {
    send(res, 204, '', { 'Set-Cookie': 'zarvo_session_token=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0' });
    record({ port: serverPort, name: 'session-ended' });
    return true;
  }
  if (req.method === 'POST' && url.pathname === '/meeting/signin') {
    const token = 'tok%2F' + randomBytes(12).toString('hex');
    send(res, 204, '', {
      'Set-Cookie': `zarvo_session_token=${token}; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=2592000`,
    });
    record({ port: serverPort, name: 'session-issued', data: { raw: token, decoded: decodeURIComponent(token) } });
    return true;
  }
  return false;
}
