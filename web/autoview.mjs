// The automatic view as the page shows it: every atom by device and app, as the plain
// automatic view lists them, except the sources that a page of their own serves better. A
// shared folder (a `recent` list beside its `root`) leads to the files browser; a terminal
// (a `term` screen, or the `watch` of one streamed only while watched) shows its panes, each
// opening the terminal page, and none of the atoms that only the terminal page reads.

import { autoGroupLines, autoGroups, AUTO_SETTINGS } from './dsl.mjs';

const FILES_COMPONENT = ['component files needs=list use=files'];
const PANES_COMPONENT = [
  'component panes needs=list',
  '  item: #icon[{state}] | #text[{text}] | #sub[{path}] | #meta[{time}] | #glyph[›]',
  '  icon: running=●',
];
const TERM_PARTS = /^(?:screen|cursor|input|size|row|slot|history)\.[^/]*$|^(?:watch|title)$/;

const isFiles = (atoms) => atoms.some((a) => a.name === 'recent' && a.kind === 'list') && atoms.some((a) => a.name === 'root' && a.kind === 'text');
const isTerm = (atoms) => atoms.some((a) => a.kind === 'term') || atoms.some((a) => a.name === 'watch' && a.kind === 'fill' && a.attrs?.ring !== undefined);

export function phoneAutoView(store) {
  const { groups, keys } = autoGroups(store);
  const lines = ['#ui[全部原子]', '  #page[all]', '    #nav[全部原子]'];
  const pages = [];
  const files = [];
  let panes = false;
  // a card's heading: the device and the app, which for these two is named in words
  const card = (key, name) => lines.push(`    #card[${name ? `${key.split('/')[0]}_·_${name}` : key.replace('/', '_·_')}]@${key}`);
  keys.forEach((key, i) => {
    const atoms = groups.get(key);
    if (isFiles(atoms)) {
      card(key, '文件');
      files.push(`${key}/recent`);
      lines.push('      #text[root]');
      lines.push('      #link[files] title=浏览文件 icon=▤ tint=blue');
      lines.push(...autoGroupLines(atoms.filter((a) => a.name !== 'root' && a.name !== 'recent')));
      return;
    }
    if (isTerm(atoms)) {
      card(key, '终端');
      const page = `term_${i + 1}`;
      panes = true;
      const rest = atoms.filter((a) => !TERM_PARTS.test(a.name) && !['status', 'panes', 'new'].includes(a.name));
      if (atoms.some((a) => a.name === 'status')) lines.push('      #text[status]');
      if (atoms.some((a) => a.name === 'panes')) lines.push(`      #panes[panes] goto=${page} empty=点「新终端」开一个`);
      if (atoms.some((a) => a.kind === 'term' || a.name === 'watch')) lines.push(`      #link[${page}] title=打开终端 icon=❯ tint=gray`);
      if (atoms.some((a) => a.name === 'new')) lines.push('      #wrap', `        #press[new] goto=${page}`);
      lines.push(...autoGroupLines(rest));
      pages.push(`  #page[${page}]@${key}`, '    #nav[终端] back=all', '      #text[title]', '    #term[screen.*]');
      return;
    }
    card(key);
    lines.push(...autoGroupLines(atoms));
  });
  if (files.length) pages.push('  #page[files]', `    #files[${files.join(',')}] back=all`);
  const comps = [...(files.length ? FILES_COMPONENT : []), ...(panes ? PANES_COMPONENT : [])];
  return `${[...lines, ...pages].join('\n')}\n\n=== components ===\n${comps.map((l) => `${l}\n`).join('')}=== theme ===\ntheme auto\n${AUTO_SETTINGS}`;
}
