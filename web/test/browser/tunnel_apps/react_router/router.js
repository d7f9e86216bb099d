// A history-mode router that works the way React Router's browser history does: the address
// is read from document.defaultView.location, entries are written with history.pushState,
// popstate is followed, and links are rendered as <a href> (set with setAttribute) whose plain
// clicks it takes over; a modified click is left to the browser (a new tab).
let idx = 0;

function createBrowserHistory(options = {}) {
  let { window = document.defaultView } = options;
  let globalHistory = window.history;
  let listener = null;
  function getLocation() {
    let { pathname, search, hash } = window.location;
    return { pathname, search, hash, state: globalHistory.state?.usr ?? null };
  }
  function createURL(to) {
    let base = window.location.origin !== 'null' ? window.location.origin : window.location.href;
    return new URL(to, base);
  }
  window.addEventListener('popstate', () => listener && listener(getLocation()));
  return {
    get location() {
      return getLocation();
    },
    createURL,
    push(to, state) {
      globalHistory.pushState({ usr: state ?? null, key: Math.random().toString(36).slice(2), idx: ++idx }, '', to);
      if (listener) listener(getLocation());
    },
    listen(fn) {
      listener = fn;
    },
  };
}

const routes = [
  ['/', () => 'Home'],
  ['/about', () => 'About'],
  ['/users/:id', (p, loc) => `User ${p.id}${new URLSearchParams(loc.search).get('tab') ? ` tab ${new URLSearchParams(loc.search).get('tab')}` : ''}`],
];

function match(pathname) {
  for (const [pattern, view] of routes) {
    const a = pattern.split('/'), b = pathname.split('/');
    if (a.length !== b.length) continue;
    const params = {};
    if (a.every((s, i) => (s.startsWith(':') ? ((params[s.slice(1)] = b[i]), true) : s === b[i]))) return (loc) => view(params, loc);
  }
  return null;
}

const history = createBrowserHistory();

function link(to, text) {
  const a = document.createElement('a');
  a.setAttribute('href', to);
  a.textContent = text;
  a.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    history.push(to);
  });
  return a;
}

function render(loc) {
  const m = match(loc.pathname);
  document.getElementById('view').textContent = m ? m(loc) : `No route for ${loc.pathname}`;
  document.getElementById('seen').textContent = `${loc.pathname}${loc.search}${loc.hash} ${history.createURL(loc.pathname).pathname}`;
  document.getElementById('nav').replaceChildren(link('/', 'Home'), link('/users/7', 'User 7'), link('/users/8?tab=b', 'User 8'));
}

history.listen(render);
render(history.location);
