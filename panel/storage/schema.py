"""Versioned schema of the panel database.

Each migration has a version number, a name and SQL statements; applied
versions are recorded in ``schema_migrations``. Migrations are append-only:
never edit one that has shipped, add a new version instead.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Migration:
    version: int
    name: str
    statements: tuple[str, ...]


MIGRATIONS: tuple[Migration, ...] = (
    Migration(
        version=1,
        name="login sessions and login throttling",
        statements=(
            """
            CREATE TABLE panel_sessions (
                token_digest TEXT PRIMARY KEY,
                email TEXT NOT NULL,
                is_admin INTEGER NOT NULL,
                client TEXT NOT NULL DEFAULT '',
                created_at REAL NOT NULL,
                last_seen_at REAL NOT NULL,
                expires_at REAL NOT NULL
            )
            """,
            "CREATE INDEX panel_sessions_expiry ON panel_sessions (expires_at)",
            """
            CREATE TABLE login_throttle (
                client_key TEXT PRIMARY KEY,
                failures INTEGER NOT NULL,
                window_started_at REAL NOT NULL,
                locked_until REAL NOT NULL DEFAULT 0
            )
            """,
        ),
    ),
    Migration(
        version=10,
        name="buyer conversations, messages, bot commands and the bot's event feed",
        statements=(
            """
            CREATE TABLE conversations (
                conversation_id TEXT PRIMARY KEY,
                account_id TEXT NOT NULL DEFAULT '',
                buyer_id TEXT NOT NULL DEFAULT '',
                buyer_name TEXT NOT NULL DEFAULT '',
                item_id TEXT NOT NULL DEFAULT '',
                item_name TEXT NOT NULL DEFAULT '',
                last_content TEXT NOT NULL DEFAULT '',
                last_role TEXT NOT NULL DEFAULT '',
                last_ts REAL NOT NULL DEFAULT 0,
                buyer_messages INTEGER NOT NULL DEFAULT 0,
                manual_mode INTEGER NOT NULL DEFAULT 0,
                manual_since REAL,
                manual_until REAL,
                auto_reply_blocked INTEGER NOT NULL DEFAULT 0,
                auto_reply_reason TEXT NOT NULL DEFAULT '',
                created_at REAL NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            "CREATE INDEX conversations_by_last_message ON conversations (last_ts DESC, conversation_id)",
            "CREATE INDEX conversations_taken_over ON conversations (manual_until) WHERE manual_mode = 1",
            """
            CREATE TABLE messages (
                id INTEGER PRIMARY KEY,
                conversation_id TEXT NOT NULL,
                role TEXT NOT NULL,
                sender TEXT NOT NULL,
                content TEXT NOT NULL,
                ts REAL NOT NULL,
                buyer_id TEXT NOT NULL DEFAULT '',
                item_id TEXT NOT NULL DEFAULT '',
                source TEXT NOT NULL DEFAULT '',
                external_id TEXT NOT NULL DEFAULT '',
                command_id INTEGER,
                reply_state TEXT NOT NULL DEFAULT '',
                reply_detail TEXT NOT NULL DEFAULT ''
            )
            """,
            "CREATE INDEX messages_history ON messages (conversation_id, id)",
            "CREATE INDEX messages_by_time ON messages (ts)",
            "CREATE UNIQUE INDEX messages_external ON messages (conversation_id, external_id) WHERE external_id <> ''",
            "CREATE INDEX messages_awaiting_reply ON messages (id) WHERE reply_state = 'pending'",
            """
            CREATE TABLE bot_commands (
                id INTEGER PRIMARY KEY,
                conversation_id TEXT NOT NULL,
                kind TEXT NOT NULL,
                payload TEXT NOT NULL DEFAULT '{}',
                status TEXT NOT NULL DEFAULT 'queued',
                result_detail TEXT NOT NULL DEFAULT '',
                attempts INTEGER NOT NULL DEFAULT 0,
                created_at REAL NOT NULL,
                started_at REAL,
                finished_at REAL
            )
            """,
            "CREATE INDEX bot_commands_open ON bot_commands (status, id) WHERE status IN ('queued', 'running')",
            """
            CREATE TABLE bot_events (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                ts REAL NOT NULL,
                payload TEXT NOT NULL
            )
            """,
            """
            CREATE TABLE bot_state (
                key TEXT PRIMARY KEY,
                value TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
        ),
    ),
    Migration(
        version=20,
        name="settings: preferences, marketplace accounts, workbench password, one-time sign-in links, phone notifications",
        statements=(
            """
            CREATE TABLE panel_preferences (
                name TEXT PRIMARY KEY,
                value TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE marketplace_accounts (
                account_hash TEXT PRIMARY KEY,
                user_id TEXT NOT NULL,
                display_name TEXT NOT NULL,
                status TEXT NOT NULL,
                verified_at REAL,
                created_at REAL NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE workbench_password (
                email TEXT PRIMARY KEY,
                scheme TEXT NOT NULL,
                salt TEXT NOT NULL,
                digest TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE one_time_logins (
                token_digest TEXT PRIMARY KEY,
                next_path TEXT NOT NULL,
                created_at REAL NOT NULL,
                expires_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE phone_notification_endpoints (
                endpoint_id TEXT PRIMARY KEY,
                uid TEXT NOT NULL UNIQUE,
                target_masked TEXT NOT NULL,
                verified_at REAL,
                created_at REAL NOT NULL
            )
            """,
        ),
    ),
    Migration(
        version=30,
        name="security verification sessions and the cloud configuration cache",
        statements=(
            """
            CREATE TABLE verification_sessions (
                session_id TEXT PRIMARY KEY,
                challenge_id TEXT NOT NULL,
                account_id TEXT NOT NULL DEFAULT '',
                status TEXT NOT NULL,
                success INTEGER NOT NULL DEFAULT 0,
                message TEXT NOT NULL DEFAULT '',
                expires_at REAL,
                created_at REAL NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            "CREATE INDEX verification_sessions_age ON verification_sessions (created_at)",
            """
            CREATE TABLE cloud_config (
                id INTEGER PRIMARY KEY CHECK (id = 1),
                document TEXT,
                source_url TEXT NOT NULL DEFAULT '',
                source_updated_at TEXT,
                fetched_at REAL,
                acknowledged_document TEXT,
                acknowledged_at REAL,
                last_error TEXT NOT NULL DEFAULT '',
                last_attempt_at REAL
            )
            """,
        ),
    ),
    Migration(
        version=40,
        name="knowledge base: pairs with full-text index, tone and small documents, facts, price lists, jobs",
        statements=(
            """
            CREATE TABLE kb_pairs (
                account_scope TEXT NOT NULL,
                id INTEGER NOT NULL,
                q TEXT NOT NULL,
                a TEXT NOT NULL,
                domain TEXT NOT NULL,
                priority REAL NOT NULL DEFAULT 0,
                position INTEGER NOT NULL,
                words TEXT NOT NULL DEFAULT '',
                PRIMARY KEY (account_scope, id)
            )
            """,
            "CREATE INDEX kb_pairs_domain ON kb_pairs (account_scope, domain)",
            "CREATE VIRTUAL TABLE kb_pairs_fts USING fts5(q, account_scope UNINDEXED, pair_id UNINDEXED, tokenize = 'unicode61')",
            """
            CREATE TABLE kb_values (
                account_scope TEXT NOT NULL,
                key TEXT NOT NULL,
                value TEXT NOT NULL,
                updated_at REAL NOT NULL,
                PRIMARY KEY (account_scope, key)
            )
            """,
            """
            CREATE TABLE kb_facts (
                fact_id INTEGER PRIMARY KEY AUTOINCREMENT,
                account_scope TEXT NOT NULL,
                revision INTEGER NOT NULL,
                title TEXT NOT NULL,
                scope TEXT NOT NULL,
                fact_type TEXT NOT NULL,
                status TEXT NOT NULL,
                content TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            "CREATE INDEX kb_facts_scope ON kb_facts (account_scope, status)",
            """
            CREATE TABLE kb_price_lists (
                account_scope TEXT NOT NULL,
                version INTEGER NOT NULL,
                raw_text TEXT NOT NULL,
                items TEXT NOT NULL,
                summary TEXT NOT NULL,
                created_at REAL NOT NULL,
                PRIMARY KEY (account_scope, version)
            )
            """,
            """
            CREATE TABLE kb_jobs (
                job_id TEXT PRIMARY KEY,
                account_scope TEXT NOT NULL,
                kind TEXT NOT NULL,
                status TEXT NOT NULL,
                params TEXT NOT NULL,
                progress TEXT NOT NULL,
                result TEXT NOT NULL,
                error_code TEXT NOT NULL,
                error_message TEXT NOT NULL,
                created_at REAL NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            "CREATE INDEX kb_jobs_kind ON kb_jobs (account_scope, kind, created_at)",
        ),
    ),
    Migration(
        version=50,
        name="reply rules, per-buyer rule cooldowns, the seller's item data, alert configuration and alert log",
        statements=(
            """
            CREATE TABLE reply_rules (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                scope TEXT NOT NULL DEFAULT 'global',
                item_id TEXT NOT NULL DEFAULT '',
                match_type TEXT NOT NULL DEFAULT 'contains',
                priority INTEGER NOT NULL DEFAULT 100,
                response_type TEXT NOT NULL DEFAULT 'text',
                reply_text TEXT NOT NULL DEFAULT '',
                cooldown_seconds INTEGER NOT NULL DEFAULT 3600,
                pattern TEXT NOT NULL,
                enabled INTEGER NOT NULL DEFAULT 1,
                hit_count INTEGER NOT NULL DEFAULT 0,
                created_at REAL NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            "CREATE TABLE reply_rules_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL)",
            "INSERT INTO reply_rules_version (id, version) VALUES (1, 0)",
            """
            CREATE TRIGGER reply_rules_added AFTER INSERT ON reply_rules
            BEGIN UPDATE reply_rules_version SET version = version + 1 WHERE id = 1; END
            """,
            """
            CREATE TRIGGER reply_rules_removed AFTER DELETE ON reply_rules
            BEGIN UPDATE reply_rules_version SET version = version + 1 WHERE id = 1; END
            """,
            """
            CREATE TRIGGER reply_rules_changed AFTER UPDATE OF scope, item_id, match_type, priority, response_type,
                reply_text, cooldown_seconds, pattern, enabled ON reply_rules
            BEGIN UPDATE reply_rules_version SET version = version + 1 WHERE id = 1; END
            """,
            """
            CREATE TABLE reply_rule_cooldowns (
                rule_id INTEGER NOT NULL REFERENCES reply_rules (id) ON DELETE CASCADE,
                buyer_key TEXT NOT NULL,
                last_hit_at REAL NOT NULL,
                PRIMARY KEY (rule_id, buyer_key)
            )
            """,
            """
            CREATE TABLE seller_items (
                item_id TEXT PRIMARY KEY,
                title TEXT NOT NULL DEFAULT '',
                first_pic_url TEXT NOT NULL DEFAULT '',
                original_price REAL,
                floor_price REAL,
                condition TEXT NOT NULL DEFAULT '',
                shipping TEXT NOT NULL DEFAULT '',
                selling_points TEXT NOT NULL DEFAULT '[]',
                faqs TEXT NOT NULL DEFAULT '[]',
                status TEXT NOT NULL DEFAULT '',
                synced_at REAL,
                edited_at REAL
            )
            """,
            """
            CREATE TABLE alert_config (
                id INTEGER PRIMARY KEY CHECK (id = 1),
                document TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE alert_rule_state (
                rule_name TEXT NOT NULL,
                scope_key TEXT NOT NULL,
                last_fired_at REAL NOT NULL,
                PRIMARY KEY (rule_name, scope_key)
            )
            """,
            """
            CREATE TABLE alert_log (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                rule_name TEXT NOT NULL,
                title TEXT NOT NULL,
                level TEXT NOT NULL,
                role TEXT NOT NULL,
                conversation_id TEXT NOT NULL DEFAULT '',
                buyer_id TEXT NOT NULL DEFAULT '',
                item_id TEXT NOT NULL DEFAULT '',
                content TEXT NOT NULL DEFAULT '',
                matched TEXT NOT NULL DEFAULT '',
                day TEXT NOT NULL,
                ts REAL NOT NULL,
                read INTEGER NOT NULL DEFAULT 0
            )
            """,
            "CREATE INDEX alert_log_rule_day ON alert_log (rule_name, day)",
        ),
    ),
    Migration(
        version=60,
        name="replies decided and about to be sent, kept until the marketplace took them",
        statements=(
            """
            CREATE TABLE outgoing_replies (
                client_id TEXT PRIMARY KEY,
                message_id INTEGER NOT NULL,
                conversation_id TEXT NOT NULL,
                content TEXT NOT NULL,
                source TEXT NOT NULL DEFAULT '',
                created_at REAL NOT NULL
            )
            """,
        ),
    ),
)
