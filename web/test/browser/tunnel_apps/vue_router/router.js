// A history-mode router that works the way vue-router's createWebHistory does: the base is
// normalised (an empty one read from <base href>), the current location is read from the
// global location and stripped of the base, the first entry is replaced with an absolute
// address built from location.protocol and location.host, popstate reads the global location
// again, and links are <a> elements whose href property is set and whose clicks it takes over.
const BEFORE_HASH_RE = /^[^#]+#/;

function normalizeBase(base) {
  if (!base) {
    const baseEl = document.querySelector('base');
    base = (baseEl && baseEl.getAttribute('href')) || '/';
    base = base.replace(/^\w+:\/\/[^\/]+/, '');
  }
  if (base[0] !== '/' && base[0] !== '#') base = '/' + base;
  return base.replace(/\/$/, '');
}

function stripBase(pathname, base) {
  if (!base || !pathname.toLowerCase().startsWith(base.toLowerCase())) return pathname;
  return pathname.slice(base.length) || '/';
}

function createCurrentLocation(base, location) {
  const { pathname, search, hash } = location;
  const hashPos = base.indexOf('#');
  if (hashPos > -1) {
    let slicePos = hash.includes(base.slice(hashPos)) ? base.slice(hashPos).length : 1;
    let pathFromHash = hash.slice(slicePos);
    if (pathFromHash[0] !== '/') pathFromHash = '/' + pathFromHash;
    return stripBase(pathFromHash, '');
  }
  const path = stripBase(pathname, base);
  return path + search + hash;
}

const createBaseLocation = () => location.protocol + '//' + location.host;

function useHistoryStateNavigation(base) {
  const { history, location } = window;
  const currentLocation = { value: createCurrentLocation(base, location) };
  const historyState = { value: history.state };
  if (!historyState.value) {
    changeLocation(currentLocation.value, { back: null, current: currentLocation.value, forward: null, position: history.length - 1, replaced: true, scroll: null }, true);
  }
  function changeLocation(to, state, replace) {
    const hashIndex = base.indexOf('#');
    const url = hashIndex > -1 ? (location.host && document.querySelector('base') ? base : base.slice(hashIndex)) + to : createBaseLocation() + base + to;
    try {
      history[replace ? 'replaceState' : 'pushState'](state, '', url);
      historyState.value = state;
    } catch (err) {
      location[replace ? 'replace' : 'assign'](url);
    }
  }
  function push(to) {
    const state = { back: currentLocation.value, current: to, forward: null, position: historyState.value.position + 1, replaced: false, scroll: null };
    changeLocation(to, state, false);
    currentLocation.value = to;
  }
  return { location: currentLocation, state: historyState, push };
}

function useHistoryListeners(base, historyState, currentLocation) {
  const listeners = [];
  const popStateHandler = ({ state }) => {
    const to = createCurrentLocation(base, location);
    currentLocation.value = to;
    historyState.value = state;
    listeners.forEach((l) => l(to));
  };
  window.addEventListener('popstate', popStateHandler);
  return { listen: (fn) => listeners.push(fn) };
}

function createWebHistory(base) {
  base = normalizeBase(base);
  const nav = useHistoryStateNavigation(base);
  const listeners = useHistoryListeners(base, nav.state, nav.location);
  return {
    base,
    get location() {
      return nav.location.value;
    },
    push: nav.push,
    listen: listeners.listen,
    createHref: (to) => base.replace(BEFORE_HASH_RE, '#') + to,
  };
}

const routes = { '/': 'Home', '/about': 'About' };
const history = createWebHistory(document.documentElement.dataset.base);

function view(full) {
  const u = new URL(full, 'http://x');
  const m = /^\/users\/([^/]+)$/.exec(u.pathname);
  if (m) return `User ${m[1]}${u.searchParams.get('tab') ? ` tab ${u.searchParams.get('tab')}` : ''}`;
  return routes[u.pathname] || `No route for ${u.pathname}`;
}

function link(to, text) {
  const a = document.createElement('a');
  a.href = history.createHref(to);
  a.textContent = text;
  a.addEventListener('click', (e) => {
    if (e.metaKey || e.altKey || e.ctrlKey || e.shiftKey || e.defaultPrevented || (e.button !== undefined && e.button !== 0)) return;
    e.preventDefault();
    history.push(to);
    render(history.location);
  });
  return a;
}

function render(full) {
  document.getElementById('view').textContent = view(full);
  document.getElementById('seen').textContent = full;
  document.getElementById('nav').replaceChildren(link('/', 'Home'), link('/users/7', 'User 7'), link('/users/8?tab=b', 'User 8'));
}

history.listen(render);
render(history.location);
