-- add chat inline tokens
ALTER TABLE chat_messages ADD COLUMN inline_tokens TEXT;
