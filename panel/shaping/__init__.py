"""What the seller sets to shape the bot's answers: reply rules, prompt
templates, item data, business alerts and the seller's regular expressions."""
