-- add chat citations
ALTER TABLE chat_messages ADD COLUMN citations TEXT;
