// The desktop shell opens a conversation when the seller activates one of its
// notifications: it evaluates window.__korvelOpenConversation(<id>) in the
// window. The workbench shows its chat tab first; the operator page has only
// the conversations.
export function exposeOpenConversation(win, { show = () => {}, open }) {
  win.__korvelOpenConversation = (id) => {
    if (typeof id !== 'string' || !id) return false;
    show();
    open(id);
    return true;
  };
}
