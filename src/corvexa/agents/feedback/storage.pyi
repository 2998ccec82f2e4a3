# hand-written: the ticket record and its vocabularies are made at import
"""
Feedback tickets: the ticket record, per-tenant buckets with protocol numbers, the JSON ticket file and the storage and branding settings.
"""

import dataclasses
import datetime
import enum
import logging
import os
import pathlib
from typing import Any, Callable, Dict, List, Optional

logger: logging.Logger

class TicketType(str, enum.Enum):
    """Types of ticket."""

    DUVIDA = "duvida"
    FEEDBACK = "feedback"
    RECLAMACAO = "reclamacao"
    SUGESTAO = "sugestao"
    ELOGIO = "elogio"
    PROBLEMA = "problema"
    OUTRO = "outro"
    def __new__(cls, value: str) -> TicketType: ...

class TicketPriority(str, enum.Enum):
    """Ticket priorities."""

    BAIXA = "baixa"
    NORMAL = "normal"
    ALTA = "alta"
    URGENTE = "urgente"
    def __new__(cls, value: str) -> TicketPriority: ...

class TicketStatus(str, enum.Enum):
    """Ticket states."""

    ABERTO = "aberto"
    EM_ANDAMENTO = "em_andamento"
    AGUARDANDO = "aguardando_usuario"
    RESOLVIDO = "resolvido"
    FECHADO = "fechado"
    CANCELADO = "cancelado"
    def __new__(cls, value: str) -> TicketStatus: ...

@dataclasses.dataclass
class Ticket:
    """A feedback ticket opened for a user."""

    protocolo: str
    tipo: str
    descricao: str
    email_usuario: str
    nome_usuario: str = ""
    telefone_usuario: str = ""
    prioridade: str = "normal"
    status: str = "aberto"
    categoria: str = ""
    data_criacao: datetime.datetime = dataclasses.field(default_factory=datetime.datetime.now)
    data_atualizacao: datetime.datetime = dataclasses.field(default_factory=datetime.datetime.now)
    resposta: Optional[str] = None
    atendente: Optional[str] = None
    historico: List[Dict[str, Any]] = dataclasses.field(default_factory=list)

    def adicionar_historico(self, acao: str, detalhes: str = "") -> None:
        """Appends a history entry (local time, action, details) and touches the update time."""

_DEFAULT_TENANT_KEY: str
_tickets_storage: dict[str, Ticket]
_tenants_tickets: dict[str, dict[str, Ticket]]
_path_stores: dict[str, list[Any]]
_pending_tool_files: list[list[pathlib.Path | None]]
_protocol_prefix: str
_email_config: dict[str, Any]
_allowed_ticket_types: list[str] | None
_storage_path: pathlib.Path | None

def _ticket_to_dict(ticket: Ticket) -> dict[str, Any]: ...
def _ticket_from_dict(ticket_data: dict[str, Any]) -> Ticket: ...
def _get_storage_path() -> pathlib.Path: ...
def _bucket_for(tenant_id: str | None) -> dict[str, Ticket]: ...
def _all_buckets() -> dict[str, dict[str, Ticket]]: ...
def _gerar_protocolo(prefix: str | None = None) -> str: ...
def _salvar_ticket(ticket: Ticket, *, tenant_id: str | None = None) -> None: ...
def _buscar_ticket(protocolo: str, *, tenant_id: str | None = None) -> Ticket | None: ...
def _listar_tickets(email: str | None = None, status: str | None = None, *, tenant_id: str | None = None) -> list[Ticket]: ...
def _save_tickets_to_file() -> None: ...
def _load_tickets_from_file() -> None: ...
def configure_feedback_storage(
    protocol_prefix: str = "TKT",
    email_brand_color: str = "#4A90D9",
    email_brand_name: str = "Atendimento",
    email_sla_message: str = "Retornaremos em até 24h úteis.",
    allowed_ticket_types: list[str] | None = None,
    storage_path: str | os.PathLike[str] | None = None,
) -> None:
    """
    Sets the process-wide ticket settings: protocol prefix, e-mail branding, allowed ticket types and the ticket file. Every call sets all six.
    """

def _store_refresh(storage_path: str | os.PathLike[str] | None, first_use: bool = False) -> None: ...
def _store_add(
    ticket: Ticket, tenant_id: str | None, prefix: str | None, storage_path: str | os.PathLike[str] | None
) -> Callable[[], bool]: ...
def _store_put(
    ticket: Ticket, tenant_id: str | None, storage_path: str | os.PathLike[str] | None
) -> Callable[[], bool]: ...
def _store_find(protocolo: str, tenant_id: str | None, storage_path: str | os.PathLike[str] | None) -> Ticket | None: ...
