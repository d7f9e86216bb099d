// The app: its one component module is loaded with a computed specifier and replaced when the
// client hands over a new version.
const base = '/';
const name = 'counter';
const show = (mod) => (document.getElementById('view').textContent = mod.render());
window.__hmrApply = (path, mod) => show(mod);
show(await import(base + 'src/' + name + '.js'));
