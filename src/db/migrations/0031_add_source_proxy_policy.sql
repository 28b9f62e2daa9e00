-- add source proxy policy
ALTER TABLE sources ADD COLUMN proxy_policy TEXT NOT NULL DEFAULT 'auto';
