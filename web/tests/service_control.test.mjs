import { test } from 'node:test';
import assert from 'node:assert/strict';
import { apiKeyUsable, needsScanLogin } from '../static/js/service_control.js';
import { copyResultText, logsUrl } from '../static/js/dev_logs.js';
import { bannerDuration, normalizeBannerType } from '../static/js/banner.js';
import { formBody } from '../static/js/http_client.js';

test('start answers that ask for a new authorisation', () => {
  const rows = [
    [{ status: 'login_needed' }, true],
    [{ next_step: 'scan_login' }, true],
    [{ code: 'authorization_not_verified' }, true],
    [{ code: 'authorization_incomplete' }, true],
    [{ code: 'authorization_expired' }, true],
    [{ code: 'history_learning_login_needed' }, true],
    [{ success: false, code: 'model_not_configured' }, false],
    [{ success: true, status: 'started' }, false],
    [null, false],
  ];
  for (const [answer, expected] of rows) assert.equal(needsScanLogin(answer), expected, JSON.stringify(answer));
});

test('an API key is usable when filled in and not the placeholder', () => {
  const rows = [
    ['sk-123', true],
    ['  sk-123  ', true],
    ['', false],
    ['   ', false],
    [undefined, false],
    ['默认使用通义千问,apikey通过百炼模型平台获取', false],
    ['请填写apikey通过控制台获取', false],
  ];
  for (const [value, expected] of rows) assert.equal(apiKeyUsable(value), expected, String(value));
});

test('banner types and display times', () => {
  const rows = [
    ['error', undefined, 'error', 8000],
    ['err', undefined, 'error', 8000],
    ['warning', undefined, 'warning', 4500],
    ['success', undefined, 'success', 4500],
    ['info', undefined, 'info', 4500],
    ['unknown', undefined, 'info', 4500],
    ['error', 0, 'error', 0],
    ['info', 900, 'info', 900],
  ];
  for (const [type, duration, kind, ms] of rows) {
    assert.equal(normalizeBannerType(type), kind, type);
    assert.equal(bannerDuration(type, duration), ms, `${type} ${duration}`);
  }
});

test('developer log requests and copy hints', () => {
  assert.equal(logsUrl('bot', true), '/api/logs?only_session=1&source=bot');
  assert.equal(logsUrl('panel', false), '/api/logs?only_session=0&source=panel');
  assert.equal(logsUrl('cliproxy', false), '/api/logs?only_session=0&source=cliproxy');
  assert.equal(logsUrl('../../etc', true), '/api/logs?only_session=1&source=bot');
  assert.equal(copyResultText('abc\n'), '已复制 4 字符');
  assert.equal(copyResultText(''), '日志为空');
});

test('form bodies are URL-encoded and skip absent values', () => {
  assert.equal(formBody({ a: '1 2', b: '中', c: undefined, d: null, e: 0 }).toString(), 'a=1+2&b=%E4%B8%AD&e=0');
  assert.equal(formBody(undefined).toString(), '');
});
