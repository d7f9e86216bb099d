// A small app with a login form, as an Express app with cookie sessions has it: GET /login
// shows the form; POST /login sets an HttpOnly session cookie and a visible one and sends the
// browser on to /account; /account needs the session; /api/me answers who the session is, the
// Authorization the page sent and the cookies that came; POST /logout ends the session.
import crypto from 'node:crypto';

const page = (body) => `<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>app</title></head><body>${body}</body></html>`;

const FORM = page(`<form method="post" action="/login"><label>名字 <input name="name"></label><button id="go" style="min-height:44px">登录</button></form>`);

// What the account page reads and writes each time it loads.
const ACCOUNT = (name) => page(`<p id="who">${name}</p>
<form method="post" action="/logout"><button id="out" style="min-height:44px">退出</button></form>
<script type="module">
const out = { who: document.getElementById('who').textContent, cookie: document.cookie };
document.cookie = 'seen=1; path=/';
localStorage.setItem('visits', String(Number(localStorage.getItem('visits') || 0) + 1));
sessionStorage.setItem('tabVisits', String(Number(sessionStorage.getItem('tabVisits') || 0) + 1));
out.visits = localStorage.getItem('visits');
out.tabVisits = sessionStorage.getItem('tabVisits');
out.me = await (await fetch('/api/me', { headers: { Authorization: 'Bearer app-token' } })).json();
const x = new XMLHttpRequest();
x.open('GET', '/api/me');
x.setRequestHeader('Authorization', 'Bearer from-xhr');
out.xhr = await new Promise((resolve) => { x.onload = () => resolve(JSON.parse(x.responseText).auth); x.send(); });
window.results = out;
</script>`);

export function loginApp() {
  const sessions = new Map();
  const seenCookies = [];
  const cookies = (req) => Object.fromEntries((req.headers.cookie || '').split(';').map((c) => c.trim().split('=')).filter((p) => p[0]));
  async function handler(req, res, url) {
    if (req.headers.cookie) seenCookies.push(req.headers.cookie);
    const who = sessions.get(cookies(req).sid);
    const html = (status, body, headers = {}) => {
      res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', ...headers });
      res.end(body);
    };
    if (url.pathname === '/login' && req.method === 'GET') return html(200, FORM), true;
    if (url.pathname === '/login' && req.method === 'POST') {
      let body = '';
      for await (const c of req) body += c;
      const name = new URLSearchParams(body).get('name') || '';
      const sid = crypto.randomBytes(16).toString('hex');
      sessions.set(sid, name);
      res.writeHead(303, { Location: '/account', 'Set-Cookie': [`sid=${sid}; Path=/; HttpOnly; SameSite=Lax`, 'theme=dark; Path=/'] });
      return res.end(), true;
    }
    if (url.pathname === '/logout' && req.method === 'POST') {
      sessions.delete(cookies(req).sid);
      res.writeHead(303, { Location: '/login', 'Set-Cookie': 'sid=; Path=/; Max-Age=0' });
      return res.end(), true;
    }
    if (url.pathname === '/account') {
      if (!who) {
        res.writeHead(302, { Location: '/login' });
        return res.end(), true;
      }
      return html(200, ACCOUNT(who)), true;
    }
    if (url.pathname === '/api/me') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ user: who || null, auth: req.headers.authorization || null, cookies: Object.keys(cookies(req)).sort() }));
      return true;
    }
    return false;
  }
  return { handler, seenCookies };
}
