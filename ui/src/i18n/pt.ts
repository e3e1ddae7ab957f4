// Portuguese texts (the default language). The English table in en.ts has
// exactly the same keys; `Texts` is derived from this table.

function importContents(lines: number, hasSummary: boolean, hasNotes: boolean): string {
  const items = [lines === 1 ? "Transcrição com 1 fala" : `Transcrição com ${lines} falas`];
  if (hasSummary) items.push("resumo");
  if (hasNotes) items.push("notas privadas");
  const last = items.pop() as string;
  const sentence = items.length > 0 ? `${items.join(", ")} e ${last}` : last;
  return `${sentence}. Sem áudio.`;
}

export const pt = {
  app: {
    connecting: "Conectando…",
    reconnecting: "Reconectando…",
    backendFailed: {
      title: "Backend não respondeu",
      body: "Algo prendeu a inicialização do app. Tente reabrir; se persistir, reporte o problema com os logs do console.",
      retry: "Tentar de novo",
    },
    sidebar: {
      expand: "Expandir menu",
      collapse: "Recolher menu",
    },
    titlebar: {
      minimize: "Minimizar",
      maximize: "Maximizar",
      restore: "Restaurar",
      close: "Fechar",
    },
    recording: {
      startError: (error: string) => `Não foi possível iniciar a gravação: ${error}`,
      stopError: (error: string) => `Erro ao parar a gravação: ${error}`,
    },
    api: {
      micNotStarted: (error: string) => `Microfone não iniciou: ${error}`,
      systemNotStarted: (error: string) => `Áudio do sistema não iniciou: ${error}`,
    },
    emptyFolder: "Nenhuma reunião nesta pasta. Clique com o botão direito numa reunião para movê-la.",
    importError: (error: string) => `Não foi possível importar: ${error}`,
    importConfirm: {
      body: "Ela entra como uma reunião nova neste computador.",
      action: "Importar",
      contents: importContents,
    },
    update: {
      installing: "Baixando a atualização. O sorvalen reinicia sozinho.",
      failed: "Não deu para instalar a atualização.",
      available: (version: string) => `sorvalen ${version} disponível.`,
      install: "Atualizar",
      retry: "Tentar de novo",
    },
  },

  common: {
    intlLocale: "pt-BR",
    selfSpeaker: "Você",
    unknownSpeaker: "Outros",
    cancel: "Cancelar",
    dismissNotice: "Fechar aviso",
    today: "Hoje",
    yesterday: "Ontem",
    weekdays: ["Dom", "Seg", "Ter", "Qua", "Qui", "Sex", "Sáb"],
    months: ["jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"],
    dayLabel: (weekday: string, day: number, month: string) => `${weekday}, ${day} de ${month}`,
    dayLabelYear: (label: string, year: number) => `${label} de ${year}`,
    durationMin: (minutes: number) => `${minutes} min`,
    durationHour: (hours: number) => `${hours} h`,
    durationHourMin: (hours: number, minutes: number) => `${hours} h ${minutes} min`,
  },

  welcome: {
    eyebrow: "Bem-vindo ao sorvalen",
    heading1: "Você conversa.",
    heading2: "O sorvalen anota.",
    body: "Entre com a sua conta para transcrever e resumir as suas reuniões do Teams.",
    signIn: "Entrar com o navegador",
    signingIn: "Aguardando o navegador",
    createAccount: "Ainda não tem conta?",
    createAccountLink: "Criar conta grátis",
    browserNote: (host: string) =>
      `Vamos abrir ${host} no seu navegador. Depois de entrar, o app volta sozinho para cá.`,
    handwriting: "é rapidinho",
    benefits: ["Gravações ficam no seu computador"],
    preview: {
      eyebrow: "Logo depois da reunião",
      heading: "Resumo pronto",
      decisionsLabel: "Decisões",
      decisionsText: "O checkout fica para o sprint 33.",
      nextStepsLabel: "Próximos passos",
      task1: "Pedir o ambiente de testes",
      task2: "Mandar o resumo no canal",
    },
  },

  sidebar: {
    nav: "Reuniões",
    search: {
      label: "Buscar reuniões",
      placeholder: "Buscar reuniões",
    },
    session: {
      recording: "Gravando",
      failed: "Falhou",
      transcribing: "Transcrevendo…",
    },
    empty: {
      noResults: "Nenhum resultado.",
      noMeetings: "Nenhuma reunião ainda.",
      startFirst: "Grave a primeira.",
    },
    liveCard: {
      stopLabel: "Parar gravação",
    },
    record: {
      starting: "Iniciando…",
      newRecording: "Nova gravação",
    },
    rail: {
      nav: "Navegação",
      newRecording: "Nova gravação",
      meetings: "Reuniões",
      settings: "Configurações",
    },
    folderNav: {
      heading: "Pastas",
      newFolder: "Nova pasta",
      allMeetings: "Todas as reuniões",
      folderNameLabel: "Nome da pasta",
      folderNamePlaceholder: "Nome da pasta",
      newFolderLabel: "Nome da nova pasta",
      doubleClickRename: "Clique duplo para renomear",
      deleteTitle: (title: string) => `Excluir a pasta "${title}"?`,
      deleteBody: "As reuniões dentro dela não são apagadas.",
      deleteAction: "Excluir",
      deleteLabel: (title: string) => `Excluir pasta ${title}`,
    },
    folderMenu: {
      moveTitle: "Mover para",
      empty: "Nenhuma pasta ainda. Crie uma em Pastas, na barra lateral.",
    },
    emptyState: {
      badge: "Tudo pronto",
      heading: "Sua próxima reunião já sai anotada.",
      body: "Entre numa chamada do Teams e o sorvalen pergunta se pode gravar. Se preferir, comece agora.",
      recordNow: "Gravar agora",
      orWait: "ou espere o aviso do Teams",
      steps: [
        {
          title: "Entre na chamada",
          body: "Um aviso aparece no canto da tela quando o Teams começa a usar o microfone.",
        },
        {
          title: "Converse normalmente",
          body: "O sorvalen grava o microfone e o áudio da chamada, com o nome de cada pessoa.",
        },
        {
          title: "Leia o resumo",
          body: "Decisões e próximos passos assim que a chamada acaba.",
        },
      ],
      thatIsIt: "só isso!",
    },
    accountFooter: {
      fallback: "Conta sorvalen",
      settingsLabel: "Configurações",
    },
  },

  session: {
    view: {
      titleLabel: "Título da reunião",
      contentTabList: "Conteúdo da reunião",
      summaryTab: "Resumo",
      notesTab: "Minhas notas",
      transcriptToggle: "Transcrição",
      copyResume: "Copiar resumo",
      retranscribe: "Re-transcrever",
      retranscribeTitle: "Re-transcrever (substitui a transcrição atual)",
      retranscribeUnavailable: "Re-transcrever indisponível",
      audioNotHere: "Áudio não está neste computador",
      deleteSession: "Excluir reunião",
      export: "Exportar reunião",
      exportTitle: "Exportar como .sorv (sem áudio) pra compartilhar",
      exported: "Reunião exportada.",
      participants: (n: number) => (n === 1 ? "1 participante" : `${n} participantes`),
      notFound: "Sessão não encontrada.",
      summaryCopied: "Resumo copiado.",
    },
    confirmDelete: {
      title: "Excluir esta reunião?",
      body: "A gravação e a transcrição serão apagadas.",
      action: "Excluir",
    },
    confirmRetranscribe: {
      title: "Re-transcrever esta reunião?",
      body: "A transcrição atual será substituída pela nova rodada. O áudio é preservado.",
      action: "Re-transcrever",
    },
    errors: {
      retranscribe: (message: string) => `Não foi possível re-transcrever: ${message}`,
      copyResume: (message: string) => `Não foi possível copiar o resumo: ${message}`,
      export: (message: string) => `Não foi possível exportar: ${message}`,
      rename: (message: string) => `Não foi possível renomear: ${message}`,
      delete: (message: string) => `Não foi possível excluir: ${message}`,
    },
    statusCards: {
      recordingSaved: "Gravação salva",
      transcriptReady: "Transcrição pronta",
      writingSummary: "Escrevendo o resumo…",
      canStartAnother: "Pode começar outra gravação enquanto isso.",
      generateSummary: "Gerar resumo",
      regenerateSummary: "Regenerar resumo",
      transcriptFailed: "A transcrição não saiu",
      summaryFailed: "O resumo não saiu",
      transcriptFailedBody: "Algo deu errado ao transcrever. A gravação está salva.",
      processingFallback: "Transcrevendo…",
      queue: {
        label: "Na fila",
        title: "Na fila para transcrição",
        body: "Começa assim que a reunião anterior terminar.",
      },
      errorCard: {
        retrying: "Tentando…",
        retry: "Tentar de novo",
      },
    },
    // The back end writes its progress texts in Portuguese; they are shown as written.
    progress: {
      "Gravando…": "Gravando…",
      "Na fila para transcrição…": "Na fila para transcrição…",
      "Na fila para transcrição (retomada)…": "Na fila para transcrição (retomada)…",
      "Finalizando transcrição…": "Finalizando transcrição…",
      "Transcrevendo (pode levar alguns minutos)…": "Transcrevendo (pode levar alguns minutos)…",
      "Pronto.": "Pronto.",
      "Falhou.": "Falhou.",
      "Interrompida.": "Interrompida.",
    },
    recording: {
      status: "Gravando",
      stop: "Parar e resumir",
      stopping: "Encerrando…",
      titleHint: "O resumo sugere um título quando a reunião acabar.",
      microphone: "Seu microfone",
      callAudio: "Áudio da chamada",
      liveTranscription: "Transcrevendo ao vivo",
      notesTitle: "Minhas notas",
    },
    transcript: {
      title: "Transcrição",
      close: "Fechar transcrição",
      segments: (n: number) => (n === 1 ? "1 trecho" : `${n} trechos`),
      processingFallback: "Na fila para transcrição…",
      search: {
        placeholder: "Buscar na transcrição",
        label: "Buscar na transcrição",
        clear: "Limpar busca",
        results: (n: number) => (n === 1 ? "1 trecho" : `${n} trechos`),
      },
      filter: {
        label: "Filtrar por quem falou",
        all: "Todos",
      },
      sort: {
        label: "Ordem dos trechos",
        oldest: "Mais antigos",
        newest: "Mais recentes",
      },
      copy: "Copiar trecho",
      copied: "Trecho copiado",
      copyError: (message: string) => `Não consegui copiar: ${message}`,
      empty: "Transcrição ainda não disponível.",
      noResults: "Nenhum trecho encontrado.",
      edited: "editado",
      segmentLabel: (speaker: string, time: string) => `Trecho de ${speaker} em ${time}`,
      playSegment: "Ouvir este trecho",
      pauseSegment: "Pausar este trecho",
      audioUnavailable: "Áudio indisponível",
      footer: {
        edited: "Você editou a transcrição.",
        undo: "Desfazer",
        save: "Salvar alterações",
      },
      learn: {
        title: "Guardar estas correções?",
        body: "Da próxima vez, estas trocas entram sozinhas na transcrição. O app vai aprendendo o seu vocabulário.",
        later: "Agora não",
        save: "Guardar selecionadas",
      },
      playbackError: "Não consegui reproduzir o áudio deste trecho.",
      saveError: (message: string) => `Não consegui salvar: ${message}`,
      conflict: "A transcrição mudou enquanto você editava. Suas alterações foram mantidas; salvar substitui a versão nova.",
    },
    speakerPicker: {
      triggerLabel: (speaker: string) => `Quem falou neste trecho: ${speaker}`,
      menuLabel: "Quem falou neste trecho",
    },
    player: {
      play: "Tocar gravação",
      pause: "Pausar",
      unreadable: "Não consegui ler o áudio da gravação. Tentando de novo…",
    },
    folders: {
      removeFrom: (folder: string) => `Remover da pasta ${folder}`,
      addTo: "Adicionar à pasta",
      addLabel: "Pasta",
    },
    aside: {
      nextSteps: "Próximos passos",
      participants: "Participantes",
    },
    notes: {
      placeholder: "Escreva aqui o que quiser lembrar desta reunião…",
      help: "Suas anotações ficam separadas do resumo gerado.",
      saving: "Salvando…",
      saved: "Salvo",
      saveError: "Não foi possível salvar",
      loadError: "Não foi possível carregar",
      label: "Minhas notas",
    },
  },

  settings: {
    language: {
      title: "Idioma",
      lead: "O idioma dos textos do sorvalen em todas as janelas.",
      system: "Automático",
      pt: "Português",
      en: "English",
    },
    startup: {
      title: "Iniciar com o sistema",
      lead: "Abre o sorvalen na bandeja quando você entra no computador, pronto para gravar.",
      on: "Ligado",
      off: "Desligado",
    },
    nav: {
      back: "Voltar às reuniões",
      title: "Configurações",
      sectionLabel: "Seções das configurações",
      sections: {
        conta: "Conta",
        aparencia: "Aparência",
        audio: "Áudio",
        transcricao: "Transcrição",
        integracoes: "Integrações",
        armazenamento: "Armazenamento",
      },
    },
    account: {
      heading: "Conta",
      fallback: "Conta sorvalen",
      manage: "Gerenciar no site",
      signOut: "Sair da conta",
      signOutNote: "Sair desconecta este computador da sua conta. As reuniões já gravadas continuam aqui.",
    },
    appearance: {
      heading: "Aparência",
      lead: "Escolha o tema das janelas do sorvalen.",
      radioLabel: "Tema",
      options: {
        system: "Automático",
        light: "Claro",
        dark: "Escuro",
      },
    },
    audio: {
      heading: "Áudio",
      lead: "Escolha o microfone e onde o som toca. Vale a partir da próxima gravação.",
      microphone: "Microfone",
      output: "Saída",
      automatic: "Automático",
      automaticDetail: "Microfone embutido, senão o padrão do sistema",
      systemDefault: "Padrão do sistema",
      disconnected: "Desconectado",
      defaultBadge: "Padrão",
      outputHintMac: "As gravações tocam nesta saída. O áudio da chamada é gravado de qualquer saída.",
      outputHintWindows: "O sorvalen grava o que toca nesta saída, e as gravações tocam nela.",
      // Linux: call audio comes from every output that plays sound, whatever is chosen here.
      outputHintLinux: "As gravações tocam nesta saída. O áudio da chamada é gravado de todas as saídas que tocam som.",
      outputHintLinuxUnrouted:
        "As gravações tocam na saída padrão do sistema: esta janela não consegue mandar o som para outra. O áudio da chamada é gravado de todas as saídas que tocam som.",
    },
    transcription: {
      heading: "Transcrição",
      lead: "Como o sorvalen transforma o áudio das reuniões em texto.",
      language: {
        title: "Idioma das reuniões",
        lead: "O idioma falado nas reuniões. No automático, o sorvalen reconhece sozinho.",
        auto: "Automático",
        pt: "Português",
        en: "English",
      },
      correctionsHeading: "Dicionário de correções",
      correctionsLead: "Palavras que a transcrição erra e como elas devem sair. Valem para as próximas transcrições.",
      corrections: {
        colFrom: "Como saiu",
        colTo: "Correto",
        fromLabel: (n: number) => `Como saiu, correção ${n}`,
        toLabel: (n: number) => `Correto, correção ${n}`,
        removeLabel: (n: number) => `Remover correção ${n}`,
        add: "Adicionar correção",
      },
    },
    integrations: {
      heading: "Integrações",
      lead: "Conecte agentes de IA às suas reuniões.",
      mcp: {
        heading: "Servidor MCP",
        body: "Deixa agentes como o Claude Code buscar, ler e organizar as suas reuniões. Só aceita conexões deste computador.",
        status: {
          disabled: "Desativado",
          active: "Ativo",
          error: "Com erro",
          starting: "Iniciando…",
        },
        addressLabel: "Endereço",
        commandLabel: "Comando",
        copiedLabel: "Copiado",
        copyLabel: (label: string) => `Copiar ${label.toLowerCase()}`,
        configBefore: "Porta e ativação ficam em",
        configAfter: ". Depois de mudar, reabra o app.",
      },
    },
    storage: {
      heading: "Armazenamento",
      lead: "O espaço que as gravações ocupam neste computador.",
      recordings: {
        eyebrow: "Áudio gravado",
        inFiles: (n: number) => (n === 1 ? "em 1 gravação" : `em ${n} gravações`),
        description:
          "Apagar o áudio libera espaço. Transcrições, resumos e notas continuam. Gravações em andamento ou na fila não são apagadas.",
        pruneTitle: "Apagar áudio com",
        pruneLabels: {
          day: "Mais de 1 dia",
          week: "Mais de 1 semana",
          month: "Mais de 1 mês",
          all: "Tudo",
        },
        confirmSuffix: "confirmar?",
        noneFreed: "Nenhum áudio nesse período.",
        freed: (size: string) => `${size} liberados.`,
      },
    },
  },

  windows: {
    widget: {
      open: "Abrir sorvalen",
      stop: "Parar gravação",
    },
    callPrompt: {
      title: "Chamada no Teams",
      body: "Quer gravar e transcrever esta reunião?",
      close: "Fechar",
      record: "Gravar",
      dismiss: "Agora não",
    },
    autoStop: {
      stopsIn: "A gravação para em",
      keep: "Continuar gravando",
      stop: "Parar",
    },
    callEnd: {
      title: "A chamada terminou",
      reason: "A chamada do Teams foi encerrada.",
    },
    silence: {
      title: "Ainda em reunião?",
      reason: "Nenhuma fala há alguns minutos.",
    },
  },
} as const;

// The table's shape with every text widened to `string`, so that the English
// table must fill the same keys with its own texts.
type Widen<T> = T extends string
  ? string
  : T extends (...args: infer A) => infer R
    ? (...args: A) => Widen<R>
    : T extends readonly (infer U)[]
      ? readonly Widen<U>[]
      : T extends object
        ? { readonly [K in keyof T]: Widen<T[K]> }
        : T;

export type Texts = Widen<typeof pt>;
