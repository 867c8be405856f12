// Lengths of the functions in a page script, for the check that no page
// module grows one long closure again. A small scanner, not a parser: it
// skips comments, strings, template literals and regular expressions, and
// names each brace block that a function head opens (function declarations
// and expressions, arrow functions, methods).
const KEYWORDS = new Set(['if', 'for', 'while', 'switch', 'catch', 'else', 'try', 'finally', 'do', 'with']);
const HEAD = /(?:function\s*\*?\s*([\w$]*)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*|([\w$]+)\s*[=:]\s*(?:async\s*)?(?:\([^()]*(?:\([^()]*\)[^()]*)*\)|[\w$]+)\s*=>\s*|(?:async\s+)?([\w$]+)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*|\)\s*=>\s*)$/;
const REGEX_BEFORE = /(?:^|[(,=:[!&|?{};+\-*%<>~^]|\breturn|\btypeof|\bcase)\s*$/;

// [{ name, line, lines }] for every function; throws when the braces do not balance.
export function functionLengths(source) {
  const found = [];
  const stack = [];
  let line = 1;
  let i = 0;
  const n = source.length;

  function skipQuoted(quote) {
    i += 1;
    while (i < n && source[i] !== quote) {
      if (source[i] === '\\') i += 1;
      else if (source[i] === '\n') line += 1;
      i += 1;
    }
    i += 1;
  }

  function skipRegex() {
    i += 1;
    let inClass = false;
    while (i < n && (inClass || source[i] !== '/')) {
      if (source[i] === '\\') i += 1;
      else if (source[i] === '[') inClass = true;
      else if (source[i] === ']') inClass = false;
      i += 1;
    }
    i += 1;
  }

  function skipTemplate() {
    i += 1;
    while (i < n && source[i] !== '`') {
      if (source[i] === '\\') { i += 2; continue; }
      if (source[i] === '\n') line += 1;
      if (source[i] === '$' && source[i + 1] === '{') {
        i += 2;
        scan('}');
        continue;
      }
      i += 1;
    }
    i += 1;
  }

  // Scans until the closing character of the current level (or the end).
  function scan(closing) {
    let depth = 0;
    while (i < n) {
      const c = source[i];
      if (c === '\n') { line += 1; i += 1; continue; }
      if (c === '/' && source[i + 1] === '/') { while (i < n && source[i] !== '\n') i += 1; continue; }
      if (c === '/' && source[i + 1] === '*') {
        i += 2;
        while (i < n && !(source[i] === '*' && source[i + 1] === '/')) { if (source[i] === '\n') line += 1; i += 1; }
        i += 2;
        continue;
      }
      if (c === '"' || c === "'") { skipQuoted(c); continue; }
      if (c === '`') { skipTemplate(); continue; }
      if (c === '/' && REGEX_BEFORE.test(source.slice(Math.max(0, i - 20), i))) { skipRegex(); continue; }
      if (c === '{') {
        const head = source.slice(Math.max(0, i - 400), i).match(HEAD);
        const name = head ? head[1] || head[2] || head[3] || '(anonymous)' : null;
        stack.push(name && !KEYWORDS.has(name) ? { name, line } : null);
        depth += 1;
        i += 1;
        continue;
      }
      if (c === '}') {
        if (closing === '}' && depth === 0) { i += 1; return; }
        const open = stack.pop();
        if (open === undefined) throw new Error(`unbalanced } at line ${line}`);
        if (open) found.push({ name: open.name, line: open.line, lines: line - open.line + 1 });
        depth -= 1;
        i += 1;
        continue;
      }
      i += 1;
    }
  }

  scan(null);
  if (stack.length) throw new Error(`unbalanced { (${stack.length} left open)`);
  return found;
}
