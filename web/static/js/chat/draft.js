// The "AI 草稿" button of the conversation workspace (chat tab and operator
// page): in a conversation the seller has taken over, it asks the panel for
// what the bot would answer (POST /api/conv/<id>/draft) and puts it into the
// input box for the seller to edit and send. It never sends anything and
// never ends the take-over; the button shows only while the open
// conversation is taken over.

export const DRAFT_BUTTON_TEXT = 'AI 草稿';
export const DRAFT_WORKING_TEXT = '生成中…';
export const DRAFT_READY_HINT = 'AI 草稿已放入输入框，请修改后再发送。';
export const DRAFT_EMPTY_HINT = 'AI 没有给出草稿内容，请直接手动回复。';
export const DRAFT_FAILED_HINT = 'AI 草稿生成失败，请稍后重试或直接手动回复。';

// deps: button, input, postForm(url, fields), setHint(text), openId(),
// takenOver(id), canSend(id)
export function attachDraft(deps) {
  const { button, input, postForm, setHint, openId, takenOver, canSend = () => true } = deps;
  if (!button || !input) return { draw() {} };
  let working = false;

  function draw() {
    const id = openId();
    button.hidden = !id || !takenOver(id);
    button.disabled = working || !canSend(id);
    button.textContent = working ? DRAFT_WORKING_TEXT : DRAFT_BUTTON_TEXT;
  }

  async function ask() {
    const id = openId();
    if (!id || working) return;
    working = true;
    draw();
    try {
      const answer = await postForm(`/api/conv/${encodeURIComponent(id)}/draft`, {});
      if (openId() !== id) return; // the seller moved on meanwhile
      if (answer && answer.success) {
        const text = typeof answer.draft === 'string' ? answer.draft : '';
        if (text) {
          input.value = text;
          input.focus();
          input.setSelectionRange?.(text.length, text.length);
          setHint(DRAFT_READY_HINT);
        } else {
          setHint(DRAFT_EMPTY_HINT);
        }
      } else {
        setHint(answer && answer.message ? String(answer.message) : DRAFT_FAILED_HINT);
      }
    } catch (error) {
      setHint(error && error.message ? `${DRAFT_FAILED_HINT}（${error.message}）` : DRAFT_FAILED_HINT);
    } finally {
      working = false;
      draw();
    }
  }

  button.addEventListener('click', ask);
  draw();
  return { draw, ask };
}
