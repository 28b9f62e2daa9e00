-- assistant scoped chat
ALTER TABLE chat_messages ADD COLUMN scope_kind TEXT;
ALTER TABLE chat_messages ADD COLUMN scope_id TEXT;
ALTER TABLE chat_messages ADD COLUMN payload_json TEXT;
CREATE INDEX IF NOT EXISTS idx_chat_messages_scope ON chat_messages(scope_kind, scope_id, id);
UPDATE chat_messages
SET scope_kind = CASE WHEN video_id IS NULL THEN 'library' ELSE 'video' END,
    scope_id = video_id
WHERE scope_kind IS NULL;
