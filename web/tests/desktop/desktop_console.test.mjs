// The developer console's texts from a desktop-status answer.

import assert from "node:assert/strict";
import { test } from "node:test";

import { consoleLines, flowState, heartbeatState, lastResultText, switchRequestText } from "../../static/js/desktop_console.js";

test("a heartbeat 31 seconds old is stale, 30 seconds old is active, none is inactive", () => {
  assert.equal(heartbeatState({ ts: 1000 }, 1031), "超时(stale)");
  assert.equal(heartbeatState({ ts: 1000 }, 1030), "正常(active)");
  assert.equal(heartbeatState(null, 1030), "无心跳(inactive)");
  assert.equal(heartbeatState({ ts: "1000" }, 1030), "无心跳(inactive)");
});

test("the update flow's state follows the order lock, installed, prepared, staged", () => {
  const all = {
    operation_lock: { active: true }, pending_installed: { version: "0.1.37" },
    update_plan_exists: true, rollback_plan_exists: true, staging_status: { status: "ready" },
  };
  assert.equal(flowState(all), "操作进行中");
  assert.equal(flowState({ ...all, operation_lock: { active: false } }), "已安装待切换");
  assert.equal(flowState({ ...all, operation_lock: null, pending_installed: null }), "已准备待安装");
  assert.equal(flowState({ staging_status: { status: "ready" }, update_plan_exists: true }), "已导入待准备");
  assert.equal(flowState({}), "空闲");
});

test("switch request, last result and readiness texts", () => {
  assert.equal(switchRequestText({ payload: { version_name: "0.1.37" } }), "0.1.37 (manual)");
  assert.equal(switchRequestText({ target_version: "0.2.0", reason: "rollback" }), "0.2.0 (rollback)");
  assert.equal(switchRequestText(null), "无");
  assert.equal(lastResultText(null), "无历史操作");
  assert.match(lastResultText({ action: "switch_version", status: "failed", error: "failed lock_not_found", finished_at: 1 }),
    /^\[.+\] switch_version: failed - 错误: failed lock_not_found$/);
  const lines = consoleLines({
    now: 100, app_mode: "desktop", update_readiness: { can_apply_silent_update: false, reason: "" },
    launch_plan: { error: "bad" }, warnings: ["a", "b"], bot: { pid: null },
    desktop_update_flow: { errors: ["x", "y"], hint: "h" },
  });
  assert.equal(lines["dc-app-mode"], "桌面模式");
  assert.equal(lines["dc-update-readiness"], "不可静默更新 (bot_running)");
  assert.equal(lines["dc-hot-update"], "受限 (原因: bot_running)");
  assert.equal(lines["dc-launch-plan"], "评估失败: bad");
  assert.equal(lines["dc-warnings"], "⚠ a\n⚠ b");
  assert.equal(lines["dc-bot-pid"], "未运行");
  assert.equal(lines["dc-flow-hint"], "x; y");
  assert.equal(lines["dc-heartbeat"], "无心跳(inactive)");
  const ready = consoleLines({ update_readiness: { can_apply_silent_update: true }, launch_plan: { selected_version: "0.1.36" } });
  assert.equal(ready["dc-update-readiness"], "就绪 (安全)");
  assert.equal(ready["dc-hot-update"], "就绪 (可安全热更)");
  assert.equal(ready["dc-launch-plan"], "选中版本: 0.1.36");
  assert.equal(ready["dc-app-mode"], "源码模式");
});
