import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_ERROR_FALLBACK,
  detailText,
  looksLikeDiagnostic,
  safeMessageFor,
} from '../static/js/error_text.js';

test('detail text: strings, numbers, fields in order, JSON for the rest', () => {
  const rows = [
    ['plain', 'plain'],
    [42, '42'],
    [null, ''],
    [undefined, ''],
    [{ message: 'm', error: 'e', detail: 'd' }, 'm'],
    [{ message: '', error: 'e', detail: 'd' }, 'e'],
    [{ message: null, error: '', detail: 'd' }, 'd'],
    [{ detail: { message: 'nested' } }, 'nested'],
    [{ code: 'x' }, '{"code":"x"}'],
    [[1, 2], '[1,2]'],
    [new Error('boom'), 'boom'],
  ];
  for (const [input, expected] of rows) assert.equal(detailText(input), expected, JSON.stringify(input));
});

test('developer diagnostics are recognised', () => {
  const diagnostics = [
    'Traceback (most recent call last):',
    'traceback: boom',
    'see the stack above',
    'TypeError: x is undefined',
    'ReferenceError: y',
    'PermissionError: [Errno 13]',
    'FileNotFoundError',
    "KeyError: 'cookie'",
    'SyntaxError near line 3',
    're.error: bad escape',
    'COOKIES_STR 为空',
    'ADMIN_MASTER_KEY missing',
    'PANEL_SESSION_SECRET',
    '请检查API_KEY',
    'cookie_errors=3',
    'regex_patterns invalid',
    'FAIL_SYS_USER_VALIDATE',
    'RGV587_ERROR::SM',
    'FAIL_SYS_TOKEN_EXOIRED::令牌过期',
    'KorvelApis 调用失败',
    'ret=["FAIL"]',
    'ret:["FAIL"]',
    '/Users/alice/tarnbo/main.py',
    'file "/tmp/x.log" missing',
    "at '/var/lib/tarnbo'",
    '/opt/tarnbo/app',
    '/private/var/folders/x',
    'C:\\Users\\alice\\AppData',
    'PID=123',
    'pid 4242 exited',
    'PID:77',
    'PID: 77',
    'http://127.0.0.1:8765/api/status',
    'https://localhost/login',
    'API 不可用',
    '调用模型 model 失败',
    'Cookie 已过期',
    'Supervisor 未运行',
    'port busy',
    '详见 log',
    'hot_reload failed',
    'hot-reload failed',
    'operation_lock held',
    'operation-lock held',
    'RAG 检索失败',
    'Token 失效',
    'prompts 目录',
    'Temperature too high',
    'kb/qa.txt 缺失',
    '请检查 .env 文件',
    'localhost refused',
    '操作锁被占用',
    '热更新失败',
    '端口被占用',
    '请查看日志',
  ];
  for (const text of diagnostics) assert.equal(looksLikeDiagnostic(text), true, text);
});

test('ordinary texts are not diagnostics', () => {
  const plain = [
    '',
    '启动成功',
    '授权已过期，请重新扫码授权。',
    '请先登录',
    'login failed',
    'logs are fine',
    'stacked boxes',
    'APIs',
    'models',
    'report 12',
    'rapid1',
    'returned=1',
    'apiary',
    'Stackable',
    '/usr/lib is fine',
    'path/tmp/x',
    'http://192.168.1.2:8765/',
    'https://example.com',
    '网络连接异常，请稍后重试。',
  ];
  for (const text of plain) assert.equal(looksLikeDiagnostic(text), false, text);
});

test('customer mode shows safe details and hides diagnostics behind the fallback', () => {
  const rows = [
    ['保存失败', '授权已过期', '授权已过期'],
    ['保存失败', 'Traceback (most recent call last): ...', '保存失败'],
    ['保存失败', 'cannot open /tmp/x', '保存失败'],
    ['保存失败', 'bot PID=123 exited', '保存失败'],
    ['保存失败', 'POST http://127.0.0.1:8765/api/start', '保存失败'],
    ['保存失败', { message: 'API_KEY missing' }, '保存失败'],
    ['保存失败', { error: '网络繁忙' }, '网络繁忙'],
    ['保存失败', '', '保存失败'],
    ['保存失败', '   ', '保存失败'],
    ['保存失败', null, '保存失败'],
    [undefined, 'Traceback', DEFAULT_ERROR_FALLBACK],
    ['', undefined, DEFAULT_ERROR_FALLBACK],
  ];
  for (const [fallback, detail, expected] of rows) {
    assert.equal(safeMessageFor('customer', fallback, detail), expected, JSON.stringify(detail));
  }
});

test('developer and plain modes show the fallback followed by the detail', () => {
  for (const mode of ['developer', 'plain']) {
    assert.equal(safeMessageFor(mode, '保存失败', 'Traceback: boom'), '保存失败：Traceback: boom');
    assert.equal(safeMessageFor(mode, '保存失败', { message: 'x' }), '保存失败：x');
    assert.equal(safeMessageFor(mode, '保存失败', ''), '保存失败');
    assert.equal(safeMessageFor(mode, undefined, 7), `${DEFAULT_ERROR_FALLBACK}：7`);
  }
});
